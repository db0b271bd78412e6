#pragma once
// The pieces of a bridged call that the bridge's files share: what an
// operation ends with (Outcome), the link that carries a cancellation to the
// worker, and the call object itself. spawn_awaitable() is in bridge.hpp.

#include "python/objects/error_kinds.hpp"
#include "python/objects/errors.hpp"
#include "python/capi/ref.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "core/spawner/task_spawner.hpp"

namespace pelorin::python {

// An exception described without Python objects, so that a runtime thread
// can make it without the GIL; the instance is made when it is delivered.
struct PendingException {
  // Returns the (borrowed) class, or null with the Python error set.
  ExceptionClass exception_class;
  std::string message;
  // When set, a PelorinError with this text becomes the exception's
  // __cause__ (why the connection had ended).
  std::optional<std::string> cause;
  // The kind's attributes, for a PelorinError of a kind.
  ErrorDetails details;
};

// PelorinError with the given text as its one argument.
PendingException pelorin_error(std::string message, std::optional<std::string> cause = std::nullopt);
// A core error as the PelorinError of its kind: its display text, cause and details.
PendingException pelorin_error(const PelorinError& error);

// The exception `pending` describes, as an instance of its class. Null with
// the Python error set. GIL held.
Ref exception_instance(const PendingException& pending);

// What an operation ends with: a value to convert, or an exception.
template <class T>
using Outcome = Result<T, PendingException>;

// The class of the exception raised by an awaitable whose background
// operation crashed. Borrowed, or null with the Python error set.
PyObject* operation_crash_error_class();

namespace detail {

// What a CancelForwarder (or a blocking call's waiting thread) shares with
// the worker: the request to abandon the operation, and the worker's task
// handle that carries it out.
struct CancelLink {
  CancelLink();
  // Abandons the operation: a worker not started yet never starts, one that
  // runs is cancelled, one that has ended is left alone, and the call's
  // outcome is dropped unconverted. Any thread; may throw std::bad_alloc.
  void abandon();
  const unsigned generation;  // of the process that made it (fork_generation.hpp)
  std::atomic<bool> requested{false};
  // The call's references (owned) to its future and to the future's
  // forwarder, taken by whichever lets go of the future first: the delivery,
  // or the forwarder on the loop's thread as soon as the future is
  // cancelled. A cancelled call so holds no Python object while its worker
  // unwinds, nor after it on a runtime thread, which could only queue the
  // references for the next call into the module.
  std::atomic<PyObject*> future{nullptr};
  std::atomic<PyObject*> forwarder{nullptr};
  // Guards `worker`, and orders the worker's start against a cancellation:
  // the forwarder cancels only once the worker has been started, and the
  // worker is not started once a cancellation has been requested.
  std::mutex mutex;
  spawner::TaskHandle worker;  // set when the worker starts
};

class DeliveryQueue;
class BlockingWaiter;  // blocking_call.hpp

// One bridged call, from spawn_awaitable() to the completion of its future.
class Call {
 public:
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  virtual ~Call();

  // The worker has ended (on a thread of `runtime`, without the GIL): the
  // call goes to its loop's delivery queue, or is dropped when its future
  // has been cancelled. `failure` is set when the worker crashed.
  static void finish(std::unique_ptr<Call> call, std::exception_ptr failure,
                     boost::asio::io_context& runtime) noexcept;

  // On the loop's thread, GIL held: completes the future from the outcome,
  // unless it has been cancelled. False, with the Python error set, when a
  // call into Python failed; throws when a step of its own fails (e.g.
  // std::bad_alloc), which the drain takes as such a failure. The future
  // stays with the call: the drain lets go of it afterwards.
  bool deliver();

  // After a failed delivery, GIL held, with the failure as the Python error
  // (which it keeps): the future, unless done already, fails with
  // OperationCrashError, the failure as its __cause__, instead of staying
  // pending.
  void fail_undelivered();

  // Drops the references to the future and its forwarder now. GIL held.
  void release_future();

  // The outcome as a Python object, GIL held: the converted value, or, with
  // `is_exception` set, the exception to raise (OperationCrashError for a
  // crashed worker or a failed conversion). Null, with the Python error set,
  // when not even that could be made. May throw as deliver() may.
  Ref outcome_object(bool& is_exception);

  // The future (borrowed), or null once it has been let go of.
  PyObject* future() const noexcept { return link ? link->future.load() : nullptr; }

  std::shared_ptr<DeliveryQueue> queue;
  // Set instead of `queue` for a blocking call: the finished call goes to
  // the thread that waits for it.
  std::shared_ptr<BlockingWaiter> waiter;
  std::shared_ptr<CancelLink> link;
  std::optional<std::string> crash;  // why the worker crashed
  // The next call of the delivery queue's list that holds this one (owned
  // by that list; delivery_queue.hpp).
  Call* next_queued = nullptr;

 protected:
  // The outcome's exception when the operation failed; null otherwise.
  virtual const PendingException* failure() const noexcept = 0;
  // Whether there is a value to convert.
  virtual bool has_value() const noexcept = 0;
  // Converts the value: a new reference, or null with the Python error set.
  // May throw (as any step of a delivery may, e.g. std::bad_alloc).
  virtual PyObject* convert() = 0;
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
  PyObject* convert() override {
    return guard_entry([&]() -> PyObject* { return convert_(std::move(*outcome).value()); });
  }

  Convert convert_;
};

// A call whose worker is yet to be started. The calling thread queues it;
// a runtime thread starts the queued ones in batches (start_queue.cpp).
class PendingStart {
 public:
  virtual ~PendingStart() = default;
  // On a runtime thread: starts the worker, unless the future has been
  // cancelled meanwhile (the call is then dropped unstarted).
  virtual void start(boost::asio::io_context& runtime) noexcept = 0;
};

// spawn_awaitable's steps on the calling thread, GIL held: finds the
// running loop and its delivery queue, makes the future, attaches a
// CancelForwarder and gets the runtime (creating it on first use). On
// success `call` holds the future, forwarder, queue and link and the runtime
// is returned; on failure null, with the Python error set, and nothing has
// started.
boost::asio::io_context* prepare(Call& call);

// The runtime for a new call (created on first use); null with the Python
// error set (RuntimeError once the interpreter is exiting). GIL held.
boost::asio::io_context* runtime_for_call();

}  // namespace detail

}  // namespace pelorin::python
