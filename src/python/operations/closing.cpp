// Pelorin.close(), Pelorin.__aenter__() and Pelorin.__aexit__(): closing a
// connection on purpose, and `async with` around a connected object.

#include "python/bridge/bridge.hpp"
#include "python/objects/errors.hpp"
#include "python/operations/close_connection.hpp"
#include "python/operations/methods.hpp"
#include "python/objects/pelorin_type.hpp"

namespace pelorin::python::operations {
namespace {

constexpr Signature close_signature("Pelorin.close()");
constexpr Signature aenter_signature("Pelorin.__aenter__()");

}  // namespace

// Needs no turn on the facade's lock: the close fails the calls that wait
// for it, and those that hold it.
PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    if (!bind_texts(close_signature, args, nargs, kwnames)) return nullptr;
    pelorin_note_close(self);
    // An inherited connection is the parent's to close.
    if (!pelorin_owns_connection(self)) return settled_future(Py_None);
    return spawn_awaitable(closing_of(pelorin_connection(self)), closed_result);
  });
}

PyObject* aenter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    if (!bind_texts(aenter_signature, args, nargs, kwnames)) return nullptr;
    return settled_future(self);
  });
}

// __aexit__(exc_type, exc, traceback): closes and lets any exception through
// (the awaitable's result is None).
PyObject* aexit(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "Pelorin.__aexit__() takes 3 positional arguments but %zd %s given", nargs,
                 nargs == 1 ? "was" : "were");
    return nullptr;
  }
  return close(self, nullptr, 0, nullptr);
}

}  // namespace pelorin::python::operations
