#pragma once
// The awaitable bridge. spawn_awaitable() starts an asynchronous operation
// on the background runtime and returns at once a future of the caller's
// running asyncio loop. The operation runs on the runtime's threads without
// the GIL; its outcome completes the future on the loop's thread, and
// cancelling the future abandons the operation. The operation is a
// coroutine that the bridge runs as a task, or one that begins itself and
// hands its value to a completion (BegunOperation), with no coroutine of
// the bridge's around it.
//
// Outcomes go back in batches: each event loop has one delivery queue. A
// runtime thread appends to it without the GIL and takes the GIL only when
// the queue goes from empty to non-empty, to schedule one ResultSetter call
// on the loop; that call converts the values and completes the futures.

#include "python/bridge/call.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/error/pelorin_error.hpp"
#include "core/result.hpp"
#include "core/runtime/runtime.hpp"

namespace pelorin::python {

// A core result as an outcome: the core error becomes the PelorinError of its
// kind, with the error's display text.
template <class T>
Outcome<T> outcome_of(Result<T, PelorinError>&& result) {
  if (result) return std::move(result).value();
  return err(pelorin_error(result.error()));
}

// 0 when this thread runs an asyncio loop; -1 with RuntimeError ("no
// running event loop") set otherwise. GIL held.
int require_running_loop();

// A new future of the running loop, already done: with `value` as its
// result, or with `failure` as its exception when that is given. Null with
// the Python error set (RuntimeError without a running loop). GIL held.
PyObject* settled_future(PyObject* value, const PendingException* failure = nullptr);

// The handler of an asynchronous operation begun for a BegunOperation: it
// runs on the link's strand, the link cancels the operation through its
// slot, and it hands the value or the failure to `done`. Dropped unrun
// (its runtime stopped), it drops `done` unused.
template <class Value>
class LinkedHandler {
 public:
  LinkedHandler(const spawner::TaskLink& link, std::unique_ptr<spawner::Completion<Value>> done)
      : link_(link), done_(std::move(done)) {}
  LinkedHandler(LinkedHandler&&) noexcept = default;
  LinkedHandler& operator=(LinkedHandler&&) noexcept = default;
  ~LinkedHandler() {
    if (done_) link_.mark_finished();
  }

  using executor_type = spawner::Strand;
  executor_type get_executor() const noexcept { return link_.strand(); }
  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return link_.slot(); }

  void operator()(std::exception_ptr failure, Value&& value) {
    link_.mark_finished();
    std::unique_ptr<spawner::Completion<Value>> done = std::move(done_);
    if (failure) {
      done->fail(failure);
    } else {
      done->complete(std::move(value));
    }
  }

 private:
  spawner::TaskLink link_;
  std::unique_ptr<spawner::Completion<Value>> done_;
};

namespace detail {

template <class>
struct outcome_value;
template <class T>
struct outcome_value<Result<T, PendingException>> {
  using type = T;
};

// The value of an operation's outcome: an operation run as a coroutine
// yields an Outcome<T>; a begun one's finish() makes it.
template <class Operation>
struct operation_value {
  using type = typename outcome_value<typename std::invoke_result_t<Operation&>::value_type>::type;
};

// An operation that begins itself on a runtime thread, without a coroutine
// of the bridge's: begin(link, done) hands `done` its value (or failure)
// once, and `link` cancels it; finish() then makes the outcome of the value.
template <class Operation>
concept BegunOperation = requires(Operation& operation, typename Operation::value_type&& value,
                                  const spawner::TaskLink& link,
                                  std::unique_ptr<spawner::Completion<typename Operation::value_type>> done) {
  operation.begin(link, std::move(done));
  operation.finish(std::move(value));
  operation.abandon();
};

// The strand a worker runs on: the one its operation names (that of the
// connection it uses), copied, so that the operation keeps its own; else a
// strand of its own on the runtime's next worker (a connect's connection
// stays on the worker that made it).
template <class Operation>
spawner::Strand strand_for(const Operation& operation, boost::asio::io_context& runtime) {
  if constexpr (requires { operation.strand(); }) {
    if (const std::optional<spawner::Strand>& named = operation.strand()) return *named;
  }
  return spawner::TaskSpawner::new_(::pelorin::runtime::next_worker(runtime).get_executor()).make_strand();
}

// The worker whose thread runs `strand`.
inline boost::asio::io_context& worker_of(const spawner::Strand& strand) {
  return boost::asio::query(strand, boost::asio::execution::context);
}

template <BegunOperation Operation>
struct operation_value<Operation> {
  using type = typename outcome_value<decltype(std::declval<Operation&>().finish(
      std::declval<typename Operation::value_type&&>()))>::type;
};
template <class Operation>
using operation_value_t = typename operation_value<Operation>::type;

// The worker: runs the operation and keeps its outcome. The operation object
// (with everything it captured) lives in this frame until the end.
//
// GCC gives the frame of a coroutine template linkage of its own and so warns
// when `Operation` is a lambda of an unnamed namespace; the frame is private
// to the file that instantiates it all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
template <class T, class Operation>
boost::asio::awaitable<void> run_operation(Operation operation,
                                           std::optional<Outcome<T>>& outcome) {
  outcome.emplace(co_await operation());
}
#pragma GCC diagnostic pop

// A begun operation's completion: the call with the operation, which lives
// until the operation ends.
template <class T, class Convert, BegunOperation Operation>
class BegunCall final : public spawner::Completion<typename Operation::value_type> {
 public:
  BegunCall(std::unique_ptr<TypedCall<T, Convert>> call, Operation operation, boost::asio::io_context& runtime)
      : call_(std::move(call)), operation_(std::move(operation)), runtime_(runtime) {}

  Operation& operation() noexcept { return operation_; }

  void complete(typename Operation::value_type&& value) noexcept override {
    std::exception_ptr failure;
    try {
      call_->outcome.emplace(operation_.finish(std::move(value)));
    } catch (...) {
      failure = std::current_exception();
    }
    Call::finish(std::move(call_), failure, runtime_);
  }

  void fail(std::exception_ptr failure) noexcept override {
    operation_.abandon();
    Call::finish(std::move(call_), failure, runtime_);
  }

 private:
  std::unique_ptr<TypedCall<T, Convert>> call_;
  Operation operation_;
  boost::asio::io_context& runtime_;
};

// A call with its operation, until a runtime thread starts it: begins it,
// or spawns its worker.
template <class T, class Convert, class Operation>
class TypedStart final : public PendingStart {
 public:
  TypedStart(std::unique_ptr<TypedCall<T, Convert>> call, Operation operation)
      : call_(std::move(call)), operation_(std::move(operation)) {}

  void start(boost::asio::io_context& runtime) noexcept override {
    std::shared_ptr<CancelLink> link = call_->link;
    try {
      // Under the link's lock, so that a cancellation either stops the start
      // or finds the worker's handle in place (and, for a begun operation,
      // comes once it has begun).
      std::lock_guard lock(link->mutex);
      if (link->requested.load(std::memory_order_acquire)) return;
      spawner::Strand strand = strand_for(operation_, runtime);
      // Its outcome is handed on from the thread that runs it.
      boost::asio::io_context& worker = worker_of(strand);
      auto spawner = spawner::TaskSpawner::new_(worker.get_executor());
      if constexpr (BegunOperation<Operation>) {
        spawner::TaskLink task(std::move(strand));
        link->worker = task.handle();
        auto done = std::make_unique<BegunCall<T, Convert, Operation>>(std::move(call_), std::move(operation_), worker);
        Operation& operation = done->operation();
        operation.begin(task, std::move(done));
      } else {
        auto& outcome = call_->outcome;
        link->worker = spawner.spawn_with_handle_on(
            std::move(strand), run_operation<T>(std::move(operation_), outcome),
            [call = std::move(call_), &worker](std::exception_ptr failure) mutable {
              Call::finish(std::move(call), failure, worker);
            });
      }
    } catch (...) {
      // Nothing could be started (out of memory): the future fails as for a
      // crash instead of staying pending.
      if (call_) Call::finish(std::move(call_), std::current_exception(), runtime);
    }
  }

 private:
  std::unique_ptr<TypedCall<T, Convert>> call_;
  Operation operation_;
};

// Queues a start for a runtime thread (start_queue.cpp). May throw
// std::bad_alloc; then the call is dropped, never started. Once queued, the
// call is started even if the runtime can't be woken for it.
void submit(std::unique_ptr<PendingStart> start, boost::asio::io_context& runtime);

// Starts the call: a begun operation on a connection begins here, on the
// calling thread, where it mostly writes its request itself (the
// connection is idle) or queues it, and otherwise waits on the connection's
// strand, never blocking this thread; any other is queued for a runtime
// thread. GIL held.
template <class T, class Convert, class Operation>
void launch(std::unique_ptr<TypedCall<T, Convert>> call, Operation operation, boost::asio::io_context& runtime) {
  if constexpr (BegunOperation<Operation> && requires { operation.strand(); }) {
    if (operation.strand()) {
      TypedStart<T, Convert, Operation>(std::move(call), std::move(operation)).start(runtime);
      return;
    }
  }
  submit(std::make_unique<TypedStart<T, Convert, Operation>>(std::move(call), std::move(operation)), runtime);
}

}  // namespace detail

// Starts `operation` on the background runtime and returns a new future of
// the running event loop (a new reference), or null with the Python error
// set; called with the GIL held, on a thread that runs an asyncio loop.
//
// `operation` is a callable object, invoked once on a runtime thread, that
// returns boost::asio::awaitable<Outcome<T>>; it stays alive until then, so
// the coroutine may use what it holds. Or it is a BegunOperation, begun
// once on a runtime thread and alive until it has ended, whose finish()
// makes an Outcome<T>.
// `convert` turns the value into its Python object on the loop's thread:
// PyObject*(T&&), returning a new reference, or null with the Python error
// set (the future then fails with OperationCrashError). Neither may touch
// Python anywhere else.
//
// The worker runs on the strand that `operation.strand()` names, when it
// has that member and it names one (that of the connection the operation
// uses), else on a strand of its own.
template <class Operation, class Convert>
PyObject* spawn_awaitable(Operation operation, Convert convert) {
  using T = detail::operation_value_t<Operation>;
  auto call = std::make_unique<detail::TypedCall<T, Convert>>(std::move(convert));
  boost::asio::io_context* runtime = detail::prepare(*call);
  if (!runtime) return nullptr;
  Ref future = Ref::borrow(call->future());
  detail::launch(std::move(call), std::move(operation), *runtime);
  return future.release();
}

}  // namespace pelorin::python
