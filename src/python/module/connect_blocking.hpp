#pragma once
// Pelorin._connect_blocking(url, auth_token, *, options), a static method:
// connect() for pelorin_remote.sync, which waits on the calling thread
// instead of returning an awaitable.

#include "python/capi/ref.hpp"

namespace pelorin::python {

// METH_STATIC | METH_FASTCALL | METH_KEYWORDS.
PyObject* connect_blocking(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

PyDoc_STRVAR(connect_blocking_doc,
             "_connect_blocking(url, auth_token, *, open_timeout=10.0, ping_interval=20.0, ping_timeout=20.0,"
             " verify=True, max_message_size=67108864, max_in_flight=1)\n--\n\n"
             "connect() for pelorin_remote.sync: blocks the calling thread (the GIL released)\n"
             "until connected and returns the Pelorin. Ctrl-C abandons the connect as\n"
             "cancelling connect() does; open_timeout bounds it.");

}  // namespace pelorin::python
