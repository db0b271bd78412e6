// Pelorin.query_system_info(): the remote system's identity.

#include "python/objects/errors.hpp"
#include "python/operations/exclusive.hpp"
#include "python/operations/methods.hpp"
#include "python/operations/results.hpp"

namespace pelorin::python::operations {
namespace {

constexpr Signature query_system_info_signature("Pelorin.query_system_info()");

}  // namespace

PyObject* query_system_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    // The signature names no parameters, so nothing bound is used. The call is kept only so that a
    // failed binding returns null before anything is spawned.
    if (!bind_texts(query_system_info_signature, args, nargs, kwnames)) return nullptr;
    // No arguments follow the Pelorin method, and new_system_info builds the result.
    return spawn_exclusive(self, &pelorin::Pelorin::initiate_query_basic_system_info, new_system_info);
  });
}

}  // namespace pelorin::python::operations
