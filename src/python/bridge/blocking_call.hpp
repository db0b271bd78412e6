#pragma once
// Blocking calls: an operation started on the background runtime exactly as
// spawn_awaitable() starts it (the same start queue, worker and cancellation
// link), but waited for by the calling thread itself, without the GIL and
// without an event loop. The finished call is handed to the waiting thread,
// which converts its outcome once it has the GIL back.
//
// The wait ends early when a signal handler raises (Ctrl-C: KeyboardInterrupt)
// or when the call's time is up (TimeoutError); either abandons the operation
// as cancelling the awaitable's future does.

#include "python/bridge/bridge.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace pelorin::python {

namespace detail {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Where a runtime thread leaves a finished blocking call, and what its
// calling thread sleeps on (a futex word: a signal handler run in the
// sleeping thread ends the sleep, unlike a condition variable's wait).
class BlockingWaiter {
 public:
  enum class Wake { finished, interrupted, timed_out };

  // On a runtime thread, without the GIL: keeps the call and wakes the waiter.
  void complete(std::unique_ptr<Call> call) noexcept;

  // Without the GIL: sleeps until the call has finished (`finished`), a
  // signal handler has run in this thread (`interrupted`) or `deadline` has
  // passed (`timed_out`). Spurious wake-ups sleep again.
  Wake wait(const Deadline& deadline) noexcept;

  // The finished call, once wait() has said so.
  std::unique_ptr<Call> take() noexcept { return std::move(call_); }

 private:
  std::atomic<std::uint32_t> finished_{0};
  std::unique_ptr<Call> call_;  // set before finished_
};

// Call::finish for a blocking call: hands the finished call to its waiter.
void hand_to_waiter(std::unique_ptr<Call> call) noexcept;

// A blocking call's steps on the calling thread, GIL held: gets the runtime
// and gives `call` its cancellation link and its waiter. Null with the
// Python error set; nothing has started then.
boost::asio::io_context* prepare_blocking(Call& call);

// The deadline `timeout` seconds from now; none for no limit.
Deadline deadline_after(const std::optional<double>& timeout) noexcept;

// Waits for the started call, GIL held on entry and on return, released
// meanwhile. Returns its value (a new reference), or null with its exception
// set; or null with the exception of a signal handler, or with TimeoutError
// once `deadline` has passed, after abandoning the operation.
PyObject* wait_for_outcome(BlockingWaiter& waiter, CancelLink& link, const Deadline& deadline,
                           const std::optional<double>& timeout);

}  // namespace detail

// Starts `operation` as spawn_awaitable() does (same operation and
// conversion contracts, same strand) and blocks the calling thread, without
// the GIL, until it has finished; returns its converted value (a new
// reference), or null with the Python error set: the operation's exception,
// that of a signal handler (KeyboardInterrupt), or TimeoutError once
// `timeout` seconds have passed (none: no limit). GIL held; any thread, no
// event loop needed.
template <class Operation, class Convert>
PyObject* call_blocking(Operation operation, Convert convert, const std::optional<double>& timeout) {
  using T = detail::operation_value_t<Operation>;
  const detail::Deadline deadline = detail::deadline_after(timeout);
  auto call = std::make_unique<detail::TypedCall<T, Convert>>(std::move(convert));
  boost::asio::io_context* runtime = detail::prepare_blocking(*call);
  if (!runtime) return nullptr;
  std::shared_ptr<detail::BlockingWaiter> waiter = call->waiter;
  std::shared_ptr<detail::CancelLink> link = call->link;
  detail::launch(std::move(call), std::move(operation), *runtime);
  return detail::wait_for_outcome(*waiter, *link, deadline, timeout);
}

}  // namespace pelorin::python
