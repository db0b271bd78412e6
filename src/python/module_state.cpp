#include "python/module_state.hpp"

#include "python/log_forwarder.hpp"

#include <pthread.h>

#include <new>

namespace pelorin::python {

namespace {

// A forked child has only the thread that forked: locks that a runtime
// thread of the parent held stay locked, and queued work belongs to the
// parent's runtime. The child starts afresh and leaks the parent's leftovers.
void after_fork_in_child() {
  auto& st = state();
  st.generation.fetch_add(1);
  new (&st.deferred.mutex) std::mutex;
  new (&st.deferred.objects) std::vector<PyObject*>;
  st.deferred.pending.store(false);
  new (&st.starts.mutex) std::mutex;
  new (&st.starts.pending) std::vector<detail::PendingStart*>;
  st.starts.woken = nullptr;
  st.starts.waker = nullptr;  // the parent runtime's
  // The forking thread holds the GIL (os.fork), so the table is consistent;
  // its entries only name queues of the parent.
  st.delivery_queues.clear();
  st.delivery_queues_swept_at = 0;
  forget_log_forwarding_after_fork();
}

}  // namespace

ModuleState& state() noexcept {
  // Leaked on purpose: see the header.
  static ModuleState* instance = [] {
    auto* created = new ModuleState;
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
    return created;
  }();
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
