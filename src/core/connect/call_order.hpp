#pragma once
// How the facade's calls on one connection take turns. A call takes its
// place when it is made, at once and without suspending, on the caller's
// thread; its task then waits for its turn on whichever runtime thread runs
// it. Tasks started one after another can reach the connection in any
// order; their places keep the order of the calls.
//
// A turn is the right to write: one call at a time, in the order of the
// places. A call steps aside once its request is queued on the connection,
// and still counts as in flight until it ends: a turn comes only while
// fewer than `max_in_flight` calls are in flight. So requests are written in
// the order of the calls, and with the default of 1 a request is written
// only after the call before it has ended.
//
// How many calls have the connection at once is decided here and nowhere
// else.

#include <cstddef>
#include <optional>
#include <utility>

#include "core/spawner/task_spawner.hpp"
#include "core/sync/async_mutex.hpp"

namespace pelorin {

// Held from a call's turn until the call ends. step_aside() once the
// request is queued lets the next place write; ending it (unlock(), or
// dropping it) ends the call's time in flight.
using CallTurn = sync::AsyncMutexGuard;

// A call's place in the order of its facade's calls, with the executor its
// task is to run on. Dropping a place whose turn has not started gives it
// up; the places behind it move up.
class OrderedCall {
 public:
  OrderedCall(OrderedCall&&) noexcept = default;
  OrderedCall& operator=(OrderedCall&&) noexcept = default;

  // The connection's strand (none without a connection): a task run there
  // hands its request to the connection's loops, and gets its answer back,
  // without changing threads.
  const std::optional<spawner::Strand>& strand() const noexcept { return strand_; }

  // The turn at once, without suspending, when it has come (the place is
  // used up then); otherwise nothing, and the place is kept for on_turn().
  std::optional<CallTurn> try_start() { return place_.try_lock(); }

  // Waits for the turn: `handler(error_code)` runs once, never inline, on
  // its associated executor: with success when the turn has come
  // (take_turn() then gives it), with operation_aborted when its associated
  // cancellation slot is emitted first (the place is given up then).
  template <class Handler>
  void on_turn(Handler&& handler) {
    place_.on_granted(std::forward<Handler>(handler));
  }
  CallTurn take_turn() && { return std::move(place_).take_granted(); }

 private:
  friend class CallOrder;
  OrderedCall(sync::AsyncMutexPlace place, std::optional<spawner::Strand> strand)
      : place_(std::move(place)), strand_(std::move(strand)) {}
  sync::AsyncMutexPlace place_;
  std::optional<spawner::Strand> strand_;
};

class CallOrder {
 public:
  // At most `max_in_flight` calls (at least 1) in flight at once.
  explicit CallOrder(std::size_t max_in_flight = 1) : turns_(max_in_flight) {}

  // The next place, for a call whose task is to run on `strand`.
  OrderedCall reserve(std::optional<spawner::Strand> strand) {
    return OrderedCall(turns_.reserve(), std::move(strand));
  }

 private:
  // One turn at a time; its holders, stepped aside or not, are the calls in
  // flight.
  sync::AsyncMutex turns_;
};

}  // namespace pelorin
