#pragma once
// Why a connection ended, once it has: the application closed it, the
// gateway sent a close frame or broke the protocol, reading or writing
// failed, or the keep-alive went unanswered. The first reason given stays;
// requests that fail because of the end carry it as their cause.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pelorin::client {

class ConnectionEnd {
 public:
  // Records the end; false (and `reason` is dropped) when it had ended already.
  bool set(std::string reason) {
    std::lock_guard lock(mutex_);
    if (reason_) return false;
    reason_ = std::move(reason);
    ended_.store(true, std::memory_order_release);
    return true;
  }

  bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }

  std::optional<std::string> reason() const {
    if (!ended()) return std::nullopt;
    std::lock_guard lock(mutex_);
    return reason_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
  std::atomic<bool> ended_{false};
};

}  // namespace pelorin::client
