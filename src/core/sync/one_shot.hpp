#pragma once
// A one-shot channel: the sender puts at most one value, the receiver awaits
// it. Dropping the sender without sending ends the channel, and the receiver
// gets nothing; dropping the receiver makes a later send report that nobody
// waits. A value sent before the receiver starts waiting is kept for it.
//
//   auto [tx, rx] = sync::make_one_shot<int>();
//   tx.send(7);                            // true: the receiver still exists
//   std::optional<int> v = co_await rx.receive();  // 7; nullopt if tx was dropped

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/sync/wait_queue.hpp"

namespace pelorin::sync {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitQueue<> receiver;
  // A receiver that does not await registers this instead (notify_when_ready).
  void (*notify)(void*) = nullptr;
  void* notify_context = nullptr;

  bool ready() const { return value.has_value() || sender_gone; }
  void wake_receiver() {
    if (notify) {
      std::exchange(notify, nullptr)(notify_context);
      return;
    }
    if (!receiver.empty()) wake(receiver.pop_front().handler);
  }
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Hands the value over; false (and the value is dropped) when the
  // receiver is gone. The sender is used up either way.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) return false;
    state->value.emplace(std::move(value));
    state->wake_receiver();
    return true;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Whether the receiver waits for the value now (suspended, not yet woken).
  // Read-only, for tests and diagnostics: it may change at once.
  bool receiver_waiting() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver.empty();
  }

 private:
  void close() {
    auto state = std::move(state_);
    if (!state) return;
    std::unique_lock lock(state->mutex);
    state->sender_gone = true;
    state->wake_receiver();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or nullopt when the sender went without sending. Throws
  // operation_aborted when the awaiting coroutine is cancelled; the value,
  // if it comes later, is then dropped with the receiver.
  boost::asio::awaitable<std::optional<T>> receive() {
    bool ready = false;
    {
      std::lock_guard lock(state_->mutex);
      ready = state_->ready();
    }
    if (!ready) {
      auto [ec] = co_await wait();
      if (ec) throw boost::system::system_error(ec);
    }
    co_return take();
  }

  // receive() in two steps, for a caller that awaits in a coroutine of its
  // own: wait() parks until a value is there or the sender has gone and
  // yields a tuple of the error code (operation_aborted when the awaiting
  // coroutine is cancelled); take() then gives what receive() would have.
  // No coroutine frame beyond the park's.
  auto wait() {
    return detail::park(state_, &detail::OneShotState<T>::receiver, std::monostate{},
                        [](detail::OneShotState<T>& s, std::monostate&) {
                          return s.ready() ? std::optional<boost::system::error_code>(std::in_place) : std::nullopt;
                        });
  }
  // For a receiver that does not await: `notify(context)` is called once,
  // when the value is there or the sender has gone, on the sender's thread
  // and under the channel's lock (it must only hand work on, e.g. post it);
  // take() then gives the outcome. False, with nothing registered, when that
  // is so already.
  bool notify_when_ready(void (*notify)(void*), void* context) {
    std::lock_guard lock(state_->mutex);
    if (state_->ready()) return false;
    state_->notify = notify;
    state_->notify_context = context;
    return true;
  }
  // Takes the registration back: true when `notify` will never be called,
  // false when it has been (or is being) called.
  bool cancel_notify() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->notify, nullptr) != nullptr;
  }

  std::optional<T> take() {
    std::lock_guard lock(state_->mutex);
    std::optional<T> value = std::move(state_->value);
    state_->value.reset();
    return value;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  void release() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<T> dropped;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    state->notify = nullptr;
    dropped = std::move(state->value);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace pelorin::sync
