#pragma once
// A one-shot channel: the sender puts at most one value, the receiver is
// told once it is there. Dropping the sender without sending ends the
// channel, and the receiver gets nothing; dropping the receiver makes a
// later send report that nobody waits. A value sent before the receiver
// starts waiting is kept for it.
//
//   auto [tx, rx] = sync::make_one_shot<int>();
//   rx.notify_when_ready(notify, context);  // notify(context) once it is there
//   tx.send(7);                             // true: the receiver still exists
//   std::optional<int> v = rx.take();       // 7; nullopt if tx was dropped

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pelorin::sync {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  // What the receiver registered (notify_when_ready), until it is called.
  void (*notify)(void*) = nullptr;
  void* notify_context = nullptr;

  bool ready() const { return value.has_value() || sender_gone; }
  void wake_receiver() {
    if (notify) std::exchange(notify, nullptr)(notify_context);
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

  // `notify(context)` is called once, when the value is there or the sender
  // has gone, on the sender's thread and under the channel's lock (it must
  // only hand work on, e.g. post it); take() then gives the outcome. False,
  // with nothing registered, when that is so already.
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
