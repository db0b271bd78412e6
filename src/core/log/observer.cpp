#include "core/log/observer.hpp"

#include <mutex>
#include <new>
#include <utility>

#include "core/sync/fork_guard.hpp"

namespace pelorin::log {

namespace {

// Swapped whole, as the log sink is: an event being handed on keeps the
// observer it started with alive while another thread replaces it.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Observer> observer;
};

Installed& installed() {
  // Never destroyed: threads may still report while the process exits.
  static Installed* instance = [] {
    auto* created = new Installed;
    sync::guard_across_fork(&created->mutex, nullptr);
    return created;
  }();
  return *instance;
}

}  // namespace

void set_observer(Observer observer) {
  auto& state = installed();
  std::shared_ptr<const Observer> next;
  if (observer) next = std::make_shared<const Observer>(std::move(observer));
  std::shared_ptr<const Observer> previous;
  {
    std::lock_guard lock(state.mutex);
    previous = std::exchange(state.observer, next);
    detail::observed.store(next != nullptr, std::memory_order_relaxed);
  }
}

void observe(const Event& event) noexcept {
  if (!observed()) return;
  auto& state = installed();
  std::shared_ptr<const Observer> observer;
  {
    std::lock_guard lock(state.mutex);
    observer = state.observer;
  }
  try {
    if (observer) (*observer)(event);
  } catch (...) {
    // Out of memory: the event is lost.
  }
}

void forget_observer_after_fork() noexcept {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  detail::observed.store(false, std::memory_order_relaxed);
  static_cast<void>(new (std::nothrow) std::shared_ptr<const Observer>(std::move(state.observer)));
  state.observer.reset();
}

}  // namespace pelorin::log
