#pragma once
// The private blocking methods of Pelorin that pelorin_remote.sync wraps:
// each does what its public namesake does, but waits for the outcome on the
// calling thread (the GIL released, no event loop) and returns it or raises
// it. METH_FASTCALL, positional only, the last argument the timeout in
// seconds (an int or a float greater than 0, or None).

#include "python/capi/ref.hpp"

namespace pelorin::python::operations {

PyObject* query_system_info_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* start_script_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* stop_script_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* play_sequence_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* close_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

PyDoc_STRVAR(query_system_info_blocking_doc,
             "_query_system_info_blocking($self, timeout, /)\n--\n\n"
             "query_system_info(), waited for: returns the PelorinSystemInfo.");
PyDoc_STRVAR(start_script_blocking_doc,
             "_start_script_blocking($self, script_path, timeout, /)\n--\n\n"
             "start_script(), waited for: returns the Script.");
PyDoc_STRVAR(stop_script_blocking_doc,
             "_stop_script_blocking($self, script_path, timeout, /)\n--\n\n"
             "stop_script(), waited for: returns the Script.");
PyDoc_STRVAR(play_sequence_blocking_doc,
             "_play_sequence_blocking($self, project_path, timeout, /)\n--\n\n"
             "play_sequence(), waited for: returns the PlayingSequence.");
PyDoc_STRVAR(close_blocking_doc,
             "_close_blocking($self, timeout, /)\n--\n\n"
             "close(), waited for: returns None once closed.");

}  // namespace pelorin::python::operations
