// Pelorin.play_sequence(project_path).

#include "python/objects/errors.hpp"
#include "python/operations/exclusive.hpp"
#include "python/operations/methods.hpp"
#include "python/operations/results.hpp"

namespace pelorin::python::operations {
namespace {

// A single parameter, unpacked below as project_path.
constexpr Signature play_sequence_signature("Pelorin.play_sequence()", "project_path");

}  // namespace

PyObject* play_sequence(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    auto texts = bind_texts(play_sequence_signature, args, nargs, kwnames);
    // When the binding fails, returning null ends the call before anything is spawned.
    if (!texts) return nullptr;
    auto& [project_path] = *texts;
    // The project path is moved into spawn_exclusive together with the Pelorin method to start and
    // new_playing_sequence, which builds the result.
    return spawn_exclusive(self, &pelorin::Pelorin::initiate_play_sequence, new_playing_sequence,
                           std::move(project_path));
  });
}

}  // namespace pelorin::python::operations
