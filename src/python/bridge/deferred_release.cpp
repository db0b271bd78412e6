#include "python/bridge/deferred_release.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/sync/fork_guard.hpp"

namespace pelorin::python {

namespace {

// Any thread: `objects` under `mutex`; `pending` (an atomic) lets an entry
// into the module skip the lock when nothing waits.
struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> pending{false};
};

Deferred& deferred() noexcept {
  // Never destroyed: runtime threads may still queue while the interpreter
  // shuts down.
  static Deferred* instance = [] {
    auto* created = new Deferred;
    // The child keeps none of the parent's references: they leak.
    sync::guard_across_fork(&created->mutex, [created] {
      created->objects.clear();
      created->pending.store(false);
    });
    return created;
  }();
  return *instance;
}

}  // namespace

void release_later(PyObject* object) noexcept {
  if (!object) return;
  auto& queue = deferred();
  try {
    std::lock_guard lock(queue.mutex);
    queue.objects.push_back(object);
    queue.pending.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory: the reference leaks, which is harmless.
  }
}

void release_deferred() {
  auto& queue = deferred();
  if (!queue.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(queue.mutex);
    objects.swap(queue.objects);
    queue.pending.store(false, std::memory_order_relaxed);
  }
  // A release may run Python code that queues more; those wait for the next
  // call.
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace pelorin::python
