#include "core/log/observer.hpp"

#include <memory>
#include <utility>

#include "core/log/installed.hpp"

namespace pelorin::log {

namespace {

using InstalledObserver = detail::Installed<Observer>;

}  // namespace

void set_observer(Observer observer) {
  // The one replaced goes once the lock is let go.
  std::shared_ptr<const Observer> previous = InstalledObserver::instance().exchange(
      std::move(observer), [](bool on) { detail::observed.store(on, std::memory_order_relaxed); });
}

void observe(const Event& event) noexcept {
  if (!observed()) return;
  try {
    if (std::shared_ptr<const Observer> observer = InstalledObserver::instance().current()) (*observer)(event);
  } catch (...) {
    // Out of memory: the event is lost.
  }
}

void forget_observer_after_fork() noexcept {
  InstalledObserver::instance().forget_after_fork(
      [](bool) { detail::observed.store(false, std::memory_order_relaxed); });
}

}  // namespace pelorin::log
