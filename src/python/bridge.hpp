#pragma once
// The awaitable bridge. spawn_awaitable() starts an asynchronous operation
// on the background runtime and returns at once a future of the caller's
// running asyncio loop. The operation runs on the runtime's threads without
// the GIL; its outcome completes the future on the loop's thread, and
// cancelling the future abandons the operation.
//
// Outcomes go back in batches: each event loop has one delivery queue. A
// runtime thread appends to it without the GIL and takes the GIL only when
// the queue goes from empty to non-empty, to schedule one ResultSetter call
// on the loop; that call converts the values and completes the futures.

#include "python/errors.hpp"
#include "python/ref.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/error/pelorin_error.hpp"
#include "core/result.hpp"

namespace pelorin::python {

// An exception described without Python objects, so that a runtime thread
// can make it without the GIL; the instance is made when it is delivered.
struct PendingException {
  // Returns the (borrowed) class, or null with the Python error set.
  PyObject* (*exception_class)() noexcept;
  std::string message;
};

// PelorinError with the given text as its one argument.
PendingException pelorin_error(std::string message);

// What an operation ends with: a value to convert, or an exception.
template <class T>
using Outcome = Result<T, PendingException>;

// A core result as an outcome: the core error becomes PelorinError with the
// error's display text.
template <class T>
Outcome<T> outcome_of(Result<T, PelorinError>&& result) {
  if (result) return std::move(result).value();
  return err(pelorin_error(result.error().display()));
}

// The class of the exception raised by an awaitable whose background
// operation crashed. Borrowed, or null with the Python error set.
PyObject* operation_crash_error_class() noexcept;

// Registers the interpreter-exit hook that stops the runtime before the
// interpreter starts finalizing. Module initialisation calls it. GIL held;
// 0, or -1 with the Python error set.
int install_exit_hook() noexcept;

namespace detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// What a CancelForwarder shares with the worker: the request to abandon the
// operation, and the signal that carries it into the worker's strand.
struct CancelLink {
  std::atomic<bool> requested{false};
  std::optional<Strand> strand;  // set once the runtime is known
  boost::asio::cancellation_signal signal;  // emitted on `strand` only
};

class DeliveryQueue;

// One bridged call, from spawn_awaitable() to the completion of its future.
class Call {
 public:
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  virtual ~Call();

  // The worker has ended (on a runtime thread, without the GIL): the call
  // goes to its loop's delivery queue, or is dropped when its future has
  // been cancelled. `failure` is set when the worker crashed.
  static void finish(std::unique_ptr<Call> call, std::exception_ptr failure) noexcept;

  // On the loop's thread, GIL held: completes the future from the outcome,
  // unless it has been cancelled. False, with the Python error set, when a
  // call into Python failed.
  bool deliver();

  // Drops the future's reference now. GIL held.
  void release_future() noexcept;

  PyObject* future = nullptr;  // owned
  std::shared_ptr<DeliveryQueue> queue;
  std::shared_ptr<CancelLink> link;
  std::optional<std::string> crash;  // why the worker crashed

 protected:
  // The outcome's exception when the operation failed; null otherwise.
  virtual const PendingException* failure() const noexcept = 0;
  // Whether there is a value to convert.
  virtual bool has_value() const noexcept = 0;
  // Converts the value: a new reference, or null with the Python error set.
  virtual PyObject* convert() noexcept = 0;
};

template <class T, class Convert>
class TypedCall final : public Call {
 public:
  explicit TypedCall(Convert convert) : convert_(std::move(convert)) {}

  std::optional<Outcome<T>> outcome;

 private:
  const PendingException* failure() const noexcept override {
    return outcome && !outcome->ok() ? &outcome->error() : nullptr;
  }
  bool has_value() const noexcept override { return outcome && outcome->ok(); }
  PyObject* convert() noexcept override {
    return guard_entry([&]() -> PyObject* { return convert_(std::move(*outcome).value()); });
  }

  Convert convert_;
};

// spawn_awaitable's steps on the calling thread, GIL held: finds the
// running loop and its delivery queue, makes the future, attaches a
// CancelForwarder and gets the runtime (creating it on first use). On
// success `call` holds the future, queue and link (with its strand) and the
// runtime is returned; on failure null, with the Python error set, and
// nothing has started.
boost::asio::io_context* prepare(Call& call);

template <class>
struct outcome_value;
template <class T>
struct outcome_value<Result<T, PendingException>> {
  using type = T;
};
template <class Operation>
using operation_value_t =
    typename outcome_value<typename std::invoke_result_t<Operation&>::value_type>::type;

// The worker: runs the operation and keeps its outcome. The operation object
// (with everything it captured) lives in this frame until the end.
template <class T, class Operation>
boost::asio::awaitable<void> run_operation(Operation operation,
                                           std::optional<Outcome<T>>& outcome) {
  outcome.emplace(co_await operation());
}

}  // namespace detail

// Starts `operation` on the background runtime and returns a new future of
// the running event loop (a new reference), or null with the Python error
// set; called with the GIL held, on a thread that runs an asyncio loop.
//
// `operation` is a callable object, invoked once on a runtime thread, that
// returns boost::asio::awaitable<Outcome<T>>; it stays alive until the
// awaitable has finished, so the coroutine may use what it captured.
// `convert` turns the value into its Python object on the loop's thread:
// PyObject*(T&&), returning a new reference, or null with the Python error
// set (the future then fails with OperationCrashError). Neither may touch
// Python anywhere else.
template <class Operation, class Convert>
PyObject* spawn_awaitable(Operation operation, Convert convert) {
  using T = detail::operation_value_t<Operation>;
  auto call = std::make_unique<detail::TypedCall<T, Convert>>(std::move(convert));
  if (!detail::prepare(*call)) return nullptr;
  Ref future = Ref::borrow(call->future);
  auto& outcome = call->outcome;
  detail::Strand strand = *call->link->strand;
  auto slot = call->link->signal.slot();
  boost::asio::co_spawn(
      strand, detail::run_operation<T>(std::move(operation), outcome),
      boost::asio::bind_cancellation_slot(
          slot, [call = std::move(call)](std::exception_ptr failure) mutable {
            detail::Call::finish(std::move(call), failure);
          }));
  return future.release();
}

}  // namespace pelorin::python
