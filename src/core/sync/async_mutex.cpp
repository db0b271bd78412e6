#include "core/sync/async_mutex.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>

#include "core/sync/compact_fifo.hpp"
#include "core/sync/wait_queue.hpp"

namespace pelorin::sync {

// Ownership passes directly from the holder to the first place, so a
// newcomer never overtakes the queue. `locked` stays set while a guard
// holds the lock, while a woken waiter is on its way to make its guard, and
// while the first place holds it without its owner waiting yet; `holders`
// counts those and the guards that stepped aside. The lock is passed on
// whenever either may have made room: when it is released, and when a
// holder goes.
//
// A place given up behind the first is only marked gone (its waiter is let
// go of at once) and swept out once the gone ones are the majority: a burst
// of cancelled waiters then costs a few sweeps of the queue rather than one
// shift of it per waiter. Places are in the order of their ids, so one is
// found by binary search.
struct AsyncMutexGuard::State {
  struct Place {
    std::uint64_t id;
    std::optional<detail::WakeHandler> waiter;  // once its owner waits
    bool granted = false;                       // the lock has reached it
    bool gone = false;                          // given up, not yet swept out
  };

  explicit State(std::size_t max) : max_holders(max) {}

  std::mutex mutex;
  const std::size_t max_holders;
  bool locked = false;
  std::size_t holders = 0;
  CompactFifo<Place> places;  // in the order they were taken; never a gone one first
  std::size_t gone = 0;       // places marked gone
  std::uint64_t next_id = 0;

  // The live place `id`, or end().
  CompactFifo<Place>::iterator find(std::uint64_t id) {
    auto it = std::lower_bound(places.begin(), places.end(), id,
                               [](const Place& p, std::uint64_t wanted) { return p.id < wanted; });
    return it != places.end() && it->id == id && !it->gone ? it : places.end();
  }

  // Takes a live place out of the queue.
  void remove(CompactFifo<Place>::iterator it) {
    if (it == places.begin()) {
      pop_front();
      return;
    }
    it->gone = true;
    it->waiter.reset();
    if (++gone * 2 > places.size()) {
      places.erase_if([](const Place& p) { return p.gone; });
      gone = 0;
    }
  }

  void pop_front() {
    places.pop_front();
    while (!places.empty() && places.front().gone) {
      places.pop_front();
      --gone;
    }
  }

  bool can_grant() const { return !locked && holders < max_holders; }

  // Takes the lock for a new holder.
  void grant() {
    locked = true;
    ++holders;
  }

  // Under `mutex`: hands the lock to the first place when it is free and
  // the bound allows, waking its owner if it waits already.
  void pass_on() {
    if (places.empty() || !can_grant()) return;
    grant();
    Place& first = places.front();
    if (!first.waiter) {
      first.granted = true;
      return;
    }
    detail::WakeHandler waiter = std::move(*first.waiter);
    pop_front();
    detail::wake(std::move(waiter));
  }

  // Under `mutex`: a holder goes, the lock with it unless it stepped aside.
  void drop_holder(bool stepped_aside) {
    --holders;
    if (!stepped_aside) locked = false;
    pass_on();
  }

  void release(bool stepped_aside) {
    std::lock_guard lock(mutex);
    drop_holder(stepped_aside);
  }

  void step_aside() {
    std::lock_guard lock(mutex);
    locked = false;
    pass_on();
  }
};

AsyncMutexGuard::AsyncMutexGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
AsyncMutexGuard::AsyncMutexGuard(AsyncMutexGuard&& other) noexcept
    : state_(std::move(other.state_)), stepped_aside_(other.stepped_aside_) {}
AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    stepped_aside_ = other.stepped_aside_;
  }
  return *this;
}
AsyncMutexGuard::~AsyncMutexGuard() { unlock(); }

void AsyncMutexGuard::unlock() {
  if (auto state = std::move(state_)) state->release(std::exchange(stepped_aside_, false));
}

void AsyncMutexGuard::step_aside() {
  if (!state_ || stepped_aside_) return;
  stepped_aside_ = true;
  state_->step_aside();
}

AsyncMutexPlace::AsyncMutexPlace(std::shared_ptr<AsyncMutexGuard::State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}
AsyncMutexPlace::AsyncMutexPlace(AsyncMutexPlace&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}
AsyncMutexPlace& AsyncMutexPlace::operator=(AsyncMutexPlace&& other) noexcept {
  if (this != &other) {
    give_up();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}
AsyncMutexPlace::~AsyncMutexPlace() { give_up(); }

void AsyncMutexPlace::give_up() noexcept {
  auto state = std::move(state_);
  if (!state) return;
  std::lock_guard lock(state->mutex);
  auto it = state->find(id_);
  if (it == state->places.end()) return;  // woken: the lock is on its way to a guard
  bool granted = it->granted;
  state->remove(it);
  if (granted) state->drop_holder(false);
}

std::optional<AsyncMutexGuard> AsyncMutexPlace::try_lock() {
  if (!state_) return std::nullopt;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->find(id_);
    if (it == state_->places.end() || !it->granted) return std::nullopt;
    state_->remove(it);
  }
  return AsyncMutexGuard(std::move(state_));
}

void AsyncMutexPlace::wait_for_grant(detail::WakeHandler woken, boost::asio::cancellation_slot slot) {
  using State = AsyncMutexGuard::State;
  std::shared_ptr<State> state = state_;
  const std::uint64_t id = id_;
  std::lock_guard lock(state->mutex);
  auto it = state->find(id);
  if (it->granted) {
    state->remove(it);
    detail::wake(std::move(woken));
    return;
  }
  it->waiter.emplace(std::move(woken));
  if (slot.is_connected()) {
    // Emitted on the waiter's own executor; a no-op when the place has been
    // woken meanwhile from another thread.
    slot.assign([state, id](boost::asio::cancellation_type type) {
      if (type == boost::asio::cancellation_type::none) return;
      std::unique_lock lock(state->mutex);
      auto it = state->find(id);
      if (it == state->places.end()) return;
      // Waiting and not woken: the lock has not reached it.
      detail::WakeHandler waiter = std::move(*it->waiter);
      state->remove(it);
      lock.unlock();
      detail::wake(std::move(waiter), boost::asio::error::operation_aborted);
    });
  }
}

AsyncMutexGuard AsyncMutexPlace::take_granted() && { return AsyncMutexGuard(std::move(state_)); }

AsyncMutex::AsyncMutex(std::size_t max_holders)
    : state_(std::make_shared<AsyncMutexGuard::State>(std::max<std::size_t>(max_holders, 1))) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutexPlace AsyncMutex::reserve() {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t id = state_->next_id++;
  state_->places.push_back({id, std::nullopt, false});
  // Free and within the bound only while no place waits: the lock would
  // have gone to it.
  if (state_->can_grant()) {
    state_->grant();
    state_->places.back().granted = true;
  }
  return AsyncMutexPlace(state_, id);
}

std::size_t AsyncMutex::waiters() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->places.begin(), state_->places.end(), [](const auto& p) { return p.waiter.has_value(); }));
}

}  // namespace pelorin::sync
