#pragma once
// The Python classes of the operations' results: PelorinSystemInfo, Script
// and PlayingSequence. Plain snapshots whose attributes are texts; Python
// cannot create them, and they are not attributes of the module. Each class
// is made on its first result and kept for the life of the process.

#include "python/capi/ref.hpp"

#include "core/connect/pelorin.hpp"

namespace pelorin::python::operations {

// Each returns a new instance holding the record's contents, or null with
// the Python error set. GIL held.
PyObject* new_system_info(pelorin::PelorinSystemInfo&& info) noexcept;
PyObject* new_script(pelorin::Script&& script) noexcept;
PyObject* new_playing_sequence(pelorin::PlayingSequence&& sequence) noexcept;

}  // namespace pelorin::python::operations
