#pragma once
// A callback installed for the whole process (the log sink, the observer),
// swapped whole: a thread running it keeps the one it took alive while
// another thread replaces it. Each holder is made once and never destroyed:
// threads may still use it while the process exits. Its lock is held across
// fork(), so that a child finds it consistent.

#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "core/sync/fork_guard.hpp"

namespace pelorin::log::detail {

template <class Callback>
class Installed {
 public:
  static Installed& instance() {
    static Installed* made = [] {
      auto* created = new Installed;
      sync::guard_across_fork(&created->mutex_, nullptr);
      return created;
    }();
    return *made;
  }

  // Installs `next` (removes the callback when it is empty) and, under the
  // same lock, runs `publish(bool installed)`; returns the one it replaced.
  template <class Publish>
  std::shared_ptr<const Callback> exchange(Callback next, Publish&& publish) {
    std::shared_ptr<const Callback> held;
    if (next) held = std::make_shared<const Callback>(std::move(next));
    std::lock_guard lock(mutex_);
    publish(held != nullptr);
    return std::exchange(callback_, std::move(held));
  }

  // Runs `update(bool installed)` under the lock.
  template <class Update>
  void update(Update&& update) {
    std::lock_guard lock(mutex_);
    update(callback_ != nullptr);
  }

  // The installed callback, or null.
  std::shared_ptr<const Callback> current() {
    std::lock_guard lock(mutex_);
    return callback_;
  }

  // In a child process just forked: forgets the callback, leaked (it may
  // refer to what the parent's threads own), and runs `publish(false)`.
  template <class Publish>
  void forget_after_fork(Publish&& publish) noexcept {
    std::lock_guard lock(mutex_);
    publish(false);
    static_cast<void>(new (std::nothrow) std::shared_ptr<const Callback>(std::move(callback_)));
    callback_.reset();
  }

 private:
  Installed() = default;

  std::mutex mutex_;
  std::shared_ptr<const Callback> callback_;
};

}  // namespace pelorin::log::detail
