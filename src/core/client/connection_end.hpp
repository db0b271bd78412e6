#pragma once
// Why a connection ended, once it has: the application closed it, the
// gateway sent a close frame or broke the protocol, reading or writing
// failed, or the keep-alive went unanswered. The first reason given stays;
// requests that fail because of the end carry it as their cause, with the
// gateway's close code. It also counts the requests handed to the socket
// write, so that a request that fails tells whether it had left.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pelorin::client {

class ConnectionEnd {
 public:
  // Records the end; false (and `reason` is dropped) when it had ended already.
  bool set(std::string reason, std::optional<std::uint16_t> close_code = std::nullopt) {
    std::lock_guard lock(mutex_);
    if (reason_) return false;
    reason_ = std::move(reason);
    close_code_ = close_code;
    ended_.store(true, std::memory_order_release);
    return true;
  }

  bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }

  std::optional<std::string> reason() const {
    if (!ended()) return std::nullopt;
    std::lock_guard lock(mutex_);
    return reason_;
  }

  // The code of the gateway's close frame, when that ended the connection.
  std::optional<std::uint16_t> close_code() const {
    if (!ended()) return std::nullopt;
    std::lock_guard lock(mutex_);
    return close_code_;
  }

  // The sender loop hands requests to the socket write one by one, in the
  // order they were queued: the n-th queued request has left once n have.
  void count_written() noexcept { written_.fetch_add(1, std::memory_order_acq_rel); }
  bool written(std::uint64_t queued_position) const noexcept {
    return written_.load(std::memory_order_acquire) >= queued_position;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
  std::optional<std::uint16_t> close_code_;
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> written_{0};
};

}  // namespace pelorin::client
