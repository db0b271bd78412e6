#include "core/sync/fork_guard.hpp"

#include <pthread.h>

#include <deque>
#include <utility>

namespace pelorin::sync {

namespace {

struct Guarded {
  std::mutex* mutex;
  std::function<void()> reset_in_child;
};

struct Registry {
  // Held across fork() too, so that a registration is either in or out.
  std::mutex mutex;
  // A deque: adding one moves none of the others.
  std::deque<Guarded> states;
};

// Never destroyed: a thread may fork while the process exits.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

void before_fork() noexcept {
  auto& r = registry();
  r.mutex.lock();
  for (auto& state : r.states) {
    if (state.mutex) state.mutex->lock();
  }
}

void after_fork_in_parent() noexcept {
  auto& r = registry();
  for (auto& state : r.states) {
    if (state.mutex) state.mutex->unlock();
  }
  r.mutex.unlock();
}

void after_fork_in_child() noexcept {
  auto& r = registry();
  for (auto& state : r.states) {
    if (state.mutex) state.mutex->unlock();
  }
  // A reset may register a state of its own (made on first use): the
  // list is walked by index, without its lock.
  std::size_t count = r.states.size();
  r.mutex.unlock();
  for (std::size_t i = 0; i < count; ++i) {
    Guarded* state;
    {
      std::lock_guard lock(r.mutex);
      state = &r.states[i];
    }
    if (state->reset_in_child) state->reset_in_child();
  }
}

}  // namespace

void guard_across_fork(std::mutex* mutex, std::function<void()> reset_in_child) noexcept {
  static const bool installed = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  if (!installed) return;
  auto& r = registry();
  try {
    std::lock_guard lock(r.mutex);
    r.states.push_back({mutex, std::move(reset_in_child)});
  } catch (...) {
    // Out of memory: see the header.
  }
}

}  // namespace pelorin::sync
