#pragma once
// The Python classes of the operations' results: PelorinSystemInfo, Script
// and PlayingSequence. Plain snapshots whose attributes are texts; Python
// cannot create them but can pickle them (by value). Attributes of the
// module; each class is made once and kept for the life of the process.

#include "python/capi/ref.hpp"

#include "core/connect/pelorin.hpp"

namespace pelorin::python::operations {

// Each returns a new instance holding the record's contents, or null with
// the Python error set. GIL held.
PyObject* new_system_info(pelorin::PelorinSystemInfo&& info);
PyObject* new_script(pelorin::Script&& script);
PyObject* new_playing_sequence(pelorin::PlayingSequence&& sequence);

// The classes, made on first use. Borrowed; null with the Python error set.
PyObject* system_info_class();
PyObject* script_class();
PyObject* playing_sequence_class();

// pelorin_remote._restore_result(cls, fields): what unpickling a result
// calls; a new result of `cls` with those fields (a tuple, in attribute
// order), or null with TypeError set.
PyObject* restore_result(PyObject* module, PyObject* args);

}  // namespace pelorin::python::operations
