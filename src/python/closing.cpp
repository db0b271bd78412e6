// Pelorin.close(), Pelorin.__aenter__() and Pelorin.__aexit__(): closing a
// connection on purpose, and `async with` around a connected object.

#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/pelorin_type.hpp"

namespace pelorin::python {
namespace {

constexpr Signature close_signature("Pelorin.close()");
constexpr Signature aenter_signature("Pelorin.__aenter__()");

// Needs no turn on the facade's lock: the close fails the calls that wait
// for it, and those that hold it.
PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    if (!bind_texts(close_signature, args, nargs, kwnames)) return nullptr;
    // An inherited connection is the parent's to close.
    if (!pelorin_owns_connection(self)) return settled_future(Py_None);
    return spawn_awaitable(
        [connection = pelorin_connection(self)]() -> boost::asio::awaitable<Outcome<Ok>> {
          co_await connection.close();
          co_return ok_v;
        },
        [](Ok&&) -> PyObject* { Py_RETURN_NONE; });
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

PyDoc_STRVAR(close_doc,
             "Closes the connection: sends a close frame, fails every call that waits or is\n"
             "queued, waits up to 5 s for the gateway's close frame and closes the socket.\n"
             "Returns an awaitable; calling it again is harmless.");

const MethodRegistrar close_method{{
    "close",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(close)),
    METH_FASTCALL | METH_KEYWORDS,
    close_doc,
}};

const MethodRegistrar aenter_method{{
    "__aenter__",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(aenter)),
    METH_FASTCALL | METH_KEYWORDS,
    nullptr,
}};

const MethodRegistrar aexit_method{{
    "__aexit__",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(aexit)),
    METH_FASTCALL,
    nullptr,
}};

}  // namespace
}  // namespace pelorin::python
