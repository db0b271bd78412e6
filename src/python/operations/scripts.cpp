// Pelorin.start_script(script_path) and Pelorin.stop_script(script_path).

#include "python/objects/errors.hpp"
#include "python/operations/exclusive.hpp"
#include "python/operations/methods.hpp"
#include "python/operations/results.hpp"

namespace pelorin::python::operations {
namespace {

// One parameter name, so bind_texts yields a single text, which is unpacked below as script_path.
constexpr Signature start_script_signature("Pelorin.start_script()", "script_path");
constexpr Signature stop_script_signature("Pelorin.stop_script()", "script_path");

}  // namespace

PyObject* start_script(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    auto texts = bind_texts(start_script_signature, args, nargs, kwnames);
    // A failed binding returns null, so the call ends before anything is spawned.
    if (!texts) return nullptr;
    auto& [script_path] = *texts;
    // The path is moved out of the bound texts, which are not used again. Start and stop both
    // build their result with new_script.
    return spawn_exclusive(self, &pelorin::Pelorin::initiate_start_script, new_script,
                           std::move(script_path));
  });
}

PyObject* stop_script(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    auto texts = bind_texts(stop_script_signature, args, nargs, kwnames);
    if (!texts) return nullptr;
    auto& [script_path] = *texts;
    // Differs from start_script only in the Pelorin method handed to spawn_exclusive.
    return spawn_exclusive(self, &pelorin::Pelorin::initiate_stop_script, new_script,
                           std::move(script_path));
  });
}

}  // namespace pelorin::python::operations
