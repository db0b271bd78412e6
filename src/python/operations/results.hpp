#pragma once
// The Python classes of the operations' results: PelorinSystemInfo, Script
// and PlayingSequence. Plain snapshots whose attributes are texts; Python
// cannot create them but can pickle them (by value). Attributes of the
// module; each class is made once and kept for the life of the process.

#include "python/capi/ref.hpp"

#include <type_traits>

#include "core/operations/catalogue.hpp"

namespace pelorin::python::operations {

// Each returns a new instance holding the record's contents, or null with
// the Python error set. GIL held.
PyObject* result_object(pelorin::PelorinSystemInfo&& info);
PyObject* result_object(pelorin::Script&& script);
PyObject* result_object(pelorin::PlayingSequence&& sequence);

// The classes, made on first use. Borrowed; null with the Python error set.
PyObject* system_info_class();
PyObject* script_class();
PyObject* playing_sequence_class();

// The class of a record's results, chosen by the record's type.
inline PyObject* result_class(std::type_identity<pelorin::PelorinSystemInfo>) { return system_info_class(); }
inline PyObject* result_class(std::type_identity<pelorin::Script>) { return script_class(); }
inline PyObject* result_class(std::type_identity<pelorin::PlayingSequence>) { return playing_sequence_class(); }

// pelorin_remote._restore_result(cls, fields): what unpickling a result
// calls; a new result of `cls` with those fields (a tuple, in attribute
// order), or null with TypeError set.
PyObject* restore_result(PyObject* module, PyObject* args);

}  // namespace pelorin::python::operations
