// Pelorin._close_blocking(): close(), waited for by the calling thread.

#include "python/operations/blocking.hpp"

#include "python/bridge/blocking_call.hpp"
#include "python/objects/errors.hpp"
#include "python/objects/pelorin_type.hpp"
#include "python/operations/close_connection.hpp"

namespace pelorin::python::operations {
namespace {

constexpr Signature close_signature("Pelorin._close_blocking()");

}  // namespace

// As close(): no turn on the facade's lock, and an inherited connection is
// the parent's to close.
PyObject* close_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guard_entry([&]() -> PyObject* {
    auto bound = bind_blocking(close_signature, args, nargs);
    if (!bound) return nullptr;
    pelorin_note_close(self);
    if (!pelorin_owns_connection(self)) Py_RETURN_NONE;
    return call_blocking(closing_of(pelorin_connection(self)), closed_result, bound->timeout);
  });
}

}  // namespace pelorin::python::operations
