#pragma once
// The methods of the Python class Pelorin beside its operations, which are
// made from the catalogue (catalogue_methods.hpp): METH_FASTCALL |
// METH_KEYWORDS, but __aexit__: METH_FASTCALL. The class's method table is
// in module/pelorin_class.cpp.

#include "python/capi/ref.hpp"

namespace pelorin::python::operations {

// Closing, and `async with` around a connected object (closing.cpp).
PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* aenter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// Replacing the token of later calls (auth_token.cpp).
PyObject* set_auth_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

PyDoc_STRVAR(set_auth_token_doc,
             "set_auth_token($self, /, token)\n"
             "--\n"
             "\n"
             "Replaces the authentication token (a JWT, as a str) without reconnecting:\n"
             "every call made after this returns carries the new token; one made before\n"
             "carries the old or the new one. No token the object has carried (its last 32)\n"
             "shows in a failure's text or a log line. Returns None; nothing is sent. On a\n"
             "closed object, or one inherited through fork(), it is accepted and changes\n"
             "nothing: later calls fail when awaited, as they would have.");

// Each docstring starts with the method's signature for inspect and help()
// (CPython's "name(parameters)\n--\n\n" form); __doc__ is the text after it.
PyDoc_STRVAR(aenter_doc,
             "__aenter__($self, /)\n--\n\n"
             "Returns an awaitable of the connected object itself, for `async with`.");

PyDoc_STRVAR(aexit_doc,
             "__aexit__($self, exc_type, exc, traceback, /)\n--\n\n"
             "Closes the connection as close() does and lets any exception through.");

PyDoc_STRVAR(close_doc,
             "close($self, /)\n--\n\n"
             "Closes the connection: sends a close frame, fails every call that waits or is\n"
             "queued, waits up to close_timeout seconds (an option of connect(), 5 by\n"
             "default) for the gateway's close frame and closes the socket.\n"
             "Returns an awaitable; calling it again is harmless.");

}  // namespace pelorin::python::operations
