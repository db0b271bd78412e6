/*
 * Implements the shutdown signal's two ends over one mutex-guarded state that they share. Every
 * firing goes through fire_state(): an explicit fire(), dropping the sender, or assigning over it.
 * fire_state() sets the flag once, takes the listener out under the lock and runs it after
 * unlocking, so the listener may use the signal again without deadlocking. A dropped receiver
 * marks itself gone, which makes later fires report false, and it discards its listener.
 */
#include "core/sync/shutdown_signal.hpp"

#include <mutex>

namespace pelorin::sync {

namespace detail {
struct ShutdownState {
  std::mutex mutex;
  bool fired = false;
  bool receiver_gone = false;
  std::function<void()> listener;

  // Marks the signal fired and returns the listener to run, outside the lock.
  std::function<void()> fire_locked() {
    fired = true;
    return std::exchange(listener, nullptr);
  }
};
}  // namespace detail

namespace {
bool fire_state(const std::shared_ptr<detail::ShutdownState>& state) {
  std::function<void()> listener;
  bool heard;
  {
    std::lock_guard lock(state->mutex);
    heard = !state->receiver_gone;
    // A repeat fire runs nothing and only reports whether the receiver still exists.
    if (state->fired) return heard;
    listener = state->fire_locked();
  }
  if (listener) listener();
  return heard;
}
}  // namespace

ShutdownSender::ShutdownSender(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    if (state_) fire_state(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  if (state_) fire_state(state_);
}

bool ShutdownSender::fire() {
  // Moving the state out uses the sender up, so its destructor later fires nothing a second time.
  auto state = std::move(state_);
  return state && fire_state(state);
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}

ShutdownReceiver& ShutdownReceiver::operator=(ShutdownReceiver&& other) noexcept {
  if (this != &other) {
    // The temporary's destructor releases the old state as a dropped receiver would, before this
    // one takes the other's state.
    ShutdownReceiver gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

ShutdownReceiver::~ShutdownReceiver() {
  if (!state_) return;
  // Declared before the lock, so the listener is destroyed after the mutex is released.
  std::function<void()> listener;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  listener = std::exchange(state_->listener, nullptr);
}

bool ShutdownReceiver::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

void ShutdownReceiver::on_fire(std::function<void()> listener) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      state_->listener = std::move(listener);
      return;
    }
  }
  // Already fired: runs on the caller's thread, outside the lock.
  listener();
}

std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal() {
  auto state = std::make_shared<detail::ShutdownState>();
  return {ShutdownSender(state), ShutdownReceiver(state)};
}

}  // namespace pelorin::sync
