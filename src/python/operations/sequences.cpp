// Pelorin.play_sequence(project_path).

#include "python/errors.hpp"
#include "python/operations/exclusive.hpp"
#include "python/operations/results.hpp"

namespace pelorin::python::operations {
namespace {

constexpr Signature play_sequence_signature("Pelorin.play_sequence()", "project_path");

PyObject* play_sequence(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    auto texts = bind_texts(play_sequence_signature, args, nargs, kwnames);
    if (!texts) return nullptr;
    auto& [project_path] = *texts;
    return spawn_exclusive(self, &pelorin::Pelorin::play_sequence, new_playing_sequence,
                           std::move(project_path));
  });
}

const MethodRegistrar play_sequence_method{{
    "play_sequence",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(play_sequence)),
    METH_FASTCALL | METH_KEYWORDS,
    nullptr,
}};

}  // namespace
}  // namespace pelorin::python::operations
