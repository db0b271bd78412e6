// Pelorin.set_auth_token(): the token of later calls, without reconnecting.

#include "python/objects/errors.hpp"
#include "python/objects/pelorin_type.hpp"
#include "python/operations/methods.hpp"

namespace pelorin::python::operations {
namespace {

constexpr Signature set_auth_token_signature("Pelorin.set_auth_token()", "token");

}  // namespace

// Synchronous and without a loop: nothing is sent, the next call's request
// carries the token.
PyObject* set_auth_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    auto texts = bind_texts(set_auth_token_signature, args, nargs, kwnames);
    if (!texts) return nullptr;
    const std::string& token = (*texts)[0];
    pelorin_hide_in_url(self, token);
    // An inherited connection is the parent's, and so are the locks of its
    // facade: its calls fail anyway.
    if (pelorin_owns_connection(self)) pelorin_inner(self)->set_auth_token(token);
    Py_RETURN_NONE;
  });
}

}  // namespace pelorin::python::operations
