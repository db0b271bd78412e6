#pragma once
// Pelorin._connect_blocking(url, auth_token, *, options), a static method:
// connect() for pelorin_remote.sync, which waits on the calling thread
// instead of returning an awaitable.

#include "python/capi/ref.hpp"

#include "python/module/connect_option_table.hpp"

namespace pelorin::python {

// METH_STATIC | METH_FASTCALL | METH_KEYWORDS.
PyObject* connect_blocking(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

inline constexpr char connect_blocking_doc_head[] = "_connect_blocking(url, auth_token, *";
inline constexpr char connect_blocking_doc_tail[] =
    ")\n--\n\n"
    "connect() for pelorin_remote.sync: blocks the calling thread (the GIL released)\n"
    "until connected and returns the Pelorin. Ctrl-C abandons the connect as\n"
    "cancelling connect() does; open_timeout bounds it.";
inline constexpr auto connect_blocking_doc_text =
    with_connect_options<connect_blocking_doc_head, connect_blocking_doc_tail, false>();
inline constexpr const char* connect_blocking_doc = connect_blocking_doc_text.data();

}  // namespace pelorin::python
