#pragma once
// An asynchronous mutex: granted first come, first served, in the order the
// places in its queue were taken; a waiter that is cancelled (through its
// handler's cancellation slot) leaves the queue at once; the lock is
// released when its guard goes.
//
// A place is taken (reserve()) on any thread and without suspending, ahead
// of waiting: the lock then goes to places in the order they were taken,
// whichever threads their owners later wait on. Tasks started one after
// another on a multi-threaded runtime keep their order that way.
//
// A guard may step aside: the lock passes on to the next place, while the
// guard still counts among the mutex's holders until it goes. The lock is
// granted only while fewer guards than the mutex's bound exist, stepped
// aside or not; with the default bound, 1, stepping aside changes nothing
// and the lock passes on when the guard goes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/sync/wait_queue.hpp"

namespace pelorin::sync {

class AsyncMutex;
class AsyncMutexPlace;

class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept;
  AsyncMutexGuard& operator=(AsyncMutexGuard&&) noexcept;
  ~AsyncMutexGuard();
  void unlock();

  // Lets the next place have the lock; the guard keeps its share of the
  // bound until it goes (unlock(), or dropping it). Harmless when repeated.
  void step_aside();

 private:
  friend class AsyncMutex;
  friend class AsyncMutexPlace;
  struct State;
  explicit AsyncMutexGuard(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  bool stepped_aside_ = false;
};

// A place in an AsyncMutex's queue. Dropping one that has not been waited
// on gives it up (passing the lock on if it had reached it).
class AsyncMutexPlace {
 public:
  AsyncMutexPlace() = default;
  AsyncMutexPlace(AsyncMutexPlace&&) noexcept;
  AsyncMutexPlace& operator=(AsyncMutexPlace&&) noexcept;
  ~AsyncMutexPlace();

  // The lock at once, when it has reached this place (the place is then
  // used up); otherwise nothing, and the place is kept for on_granted().
  std::optional<AsyncMutexGuard> try_lock();

  // Waits for the lock at this place: `handler(error_code)` runs once,
  // never inline, on its associated executor: with success when the lock
  // has reached this place (take_granted() then makes the guard), or with
  // operation_aborted when its associated cancellation slot is emitted
  // first (the place is given up then).
  template <class Handler>
  void on_granted(Handler&& handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    wait_for_grant(detail::WakeHandler::of(std::forward<Handler>(handler)), slot);
  }

  // The guard of a place whose on_granted() handler ran with success.
  AsyncMutexGuard take_granted() &&;

 private:
  friend class AsyncMutex;
  AsyncMutexPlace(std::shared_ptr<AsyncMutexGuard::State> state, std::uint64_t id);
  // Wakes `woken` when the lock reaches this place, or with
  // operation_aborted when `slot` (if connected) is emitted first.
  void wait_for_grant(detail::WakeHandler woken, boost::asio::cancellation_slot slot);
  void give_up() noexcept;
  std::shared_ptr<AsyncMutexGuard::State> state_;
  std::uint64_t id_ = 0;
};

class AsyncMutex {
 public:
  // At most `max_holders` guards at once (at least 1), of which one, at
  // most, has not stepped aside.
  explicit AsyncMutex(std::size_t max_holders = 1);
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Moves with the value it guards; the places and guards taken stay valid.
  // A moved-from mutex is only to be dropped or assigned to.
  AsyncMutex(AsyncMutex&&) noexcept = default;
  AsyncMutex& operator=(AsyncMutex&&) noexcept = default;
  ~AsyncMutex();

  // Takes the next place in the queue at once.
  AsyncMutexPlace reserve();

  // How many owners of places wait for the lock now (suspended, not yet
  // woken). Read-only, for tests and diagnostics: it may change at once.
  std::size_t waiters() const;

 private:
  std::shared_ptr<AsyncMutexGuard::State> state_;
};

}  // namespace pelorin::sync
