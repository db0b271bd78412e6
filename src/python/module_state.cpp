#include "python/module_state.hpp"

namespace pelorin::python {

ModuleState& state() noexcept {
  // Leaked on purpose: see the header.
  static ModuleState* instance = new ModuleState;
  return *instance;
}

void release_later(PyObject* object) noexcept {
  if (!object) return;
  auto& deferred = state().deferred;
  try {
    std::lock_guard lock(deferred.mutex);
    deferred.objects.push_back(object);
    deferred.pending.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory: the reference leaks, which is harmless.
  }
}

void release_deferred() noexcept {
  auto& deferred = state().deferred;
  if (!deferred.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(deferred.mutex);
    objects.swap(deferred.objects);
    deferred.pending.store(false, std::memory_order_relaxed);
  }
  // A release may run Python code that queues more; those wait for the next
  // call.
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace pelorin::python
