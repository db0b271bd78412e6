#pragma once
// TaskSpawner: starts coroutines as tasks on the runtime, each on a strand
// of its own (a serial executor: serial_executor.hpp), either detached or
// tied to a TaskHandle.
//
//   auto spawner = co_await TaskSpawner::current();   // inside a task
//   spawner.spawn(detached_work());
//   TaskHandle loop = spawner.spawn_with_handle(run_loop());
//   // dropping `loop` cancels the task at its current suspension point
//
// A task ends when its coroutine returns or throws; what it returns is
// dropped (nothing reads it). Cancellation is the terminal kind, so every
// later co_await of the task throws operation_aborted and the task unwinds.

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/spawner/serial_executor.hpp"

namespace pelorin::spawner {

using Executor = boost::asio::io_context::executor_type;
// A connection's or a task's executor (serial_executor.hpp).
using Strand = SerialExecutor<Executor>;

// Called with any exception but operation_aborted that escapes a task:
// logged at error; the task ends.
void report_task_failure(std::exception_ptr failure) noexcept;

namespace detail {
struct TaskState {
  explicit TaskState(Strand strand) : strand(std::move(strand)) {}
  Strand strand;
  boost::asio::cancellation_signal cancel;  // used on `strand` only
  std::atomic<bool> finished{false};
};

// Runs `task` and drops what it returns (co_spawn wants a default-
// constructible result; a task's result is never read anyway).
template <class T>
boost::asio::awaitable<void> discard_result(boost::asio::awaitable<T> task) {
  (void)co_await std::move(task);
}
inline boost::asio::awaitable<void> discard_result(boost::asio::awaitable<void> task) { return task; }

// Completion of a task: marks it finished and keeps its state (with the
// signal whose slot the coroutine uses) alive until then; then hands the
// task's failure, if any, to `done`.
template <class Done>
struct TaskDone {
  std::shared_ptr<TaskState> state;
  Done done;
  void operator()(std::exception_ptr failure) {
    state->finished.store(true, std::memory_order_release);
    done(failure);
  }
};

struct ReportFailure {
  void operator()(std::exception_ptr failure) const {
    if (failure) report_task_failure(failure);
  }
};
}  // namespace detail

// Cancels its task when dropped. Dropping is non-blocking, may happen on any
// thread and is harmless after the task has finished.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() { cancel(); }

  // The task's coroutine has returned or thrown.
  bool finished() const noexcept {
    return !state_ || state_->finished.load(std::memory_order_acquire);
  }
  // Requests cancellation now; the handle is empty afterwards.
  void cancel() {
    auto state = std::move(state_);
    if (!state || state->finished.load(std::memory_order_acquire)) return;
    // The signal is not thread-safe: emit it on the task's strand.
    boost::asio::post(state->strand, [state] {
      if (!state->finished.load(std::memory_order_acquire)) {
        state->cancel.emit(boost::asio::cancellation_type::terminal);
      }
    });
  }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Where a task that is begun by hand, rather than spawned as a coroutine,
// ends: exactly one of the two, once, on a runtime thread. A task dropped
// unfinished (its runtime shut down) drops its completion unused.
template <class T>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(T&& value) noexcept = 0;
  // The exception that ended the task (operation_aborted when cancelled).
  virtual void fail(std::exception_ptr failure) noexcept = 0;
};

// A task begun by hand, on `strand`: the handle that cancels it, and what
// the task needs to honour that. Until the task marks itself finished, a
// cancellation (terminal) is emitted on the strand to the handler in
// slot(); the task may also go on as a coroutine with spawn().
class TaskLink {
 public:
  explicit TaskLink(Strand strand) : state_(std::make_shared<detail::TaskState>(std::move(strand))) {}

  TaskHandle handle() const { return TaskHandle(state_); }
  const Strand& strand() const noexcept { return state_->strand; }
  boost::asio::cancellation_slot slot() const { return state_->cancel.slot(); }
  // No cancellation comes after this (call it on the strand, or before the
  // handle is given out).
  void mark_finished() const noexcept { state_->finished.store(true, std::memory_order_release); }

  // Runs `task` on the strand as this link's task; `done(std::exception_ptr)`
  // once it has ended (and is marked finished), with its exception or null.
  template <class T, class Done>
  void spawn(boost::asio::awaitable<T> task, Done done) const {
    boost::asio::co_spawn(state_->strand, detail::discard_result(std::move(task)),
                          boost::asio::bind_cancellation_slot(
                              slot(), detail::TaskDone<Done>{state_, std::move(done)}));
  }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

class TaskSpawner {
 public:
  static TaskSpawner new_(Executor executor) { return TaskSpawner(std::move(executor)); }
  // The spawner of the runtime that runs the calling task.
  static boost::asio::awaitable<TaskSpawner> current();

  const Executor& executor() const noexcept { return executor_; }
  Strand make_strand() const { return Strand::of(executor_); }

  // Starts `task` on a new strand and leaves it to run on its own.
  template <class T>
  void spawn(boost::asio::awaitable<T> task) const {
    spawn_on(make_strand(), std::move(task));
  }
  template <class T>
  void spawn_on(Strand strand, boost::asio::awaitable<T> task) const {
    auto state = std::make_shared<detail::TaskState>(strand);
    boost::asio::co_spawn(std::move(strand), detail::discard_result(std::move(task)),
                          detail::TaskDone<detail::ReportFailure>{std::move(state), {}});
  }

  // Starts `task` on a new strand (or on `strand`) tied to the returned handle.
  template <class T>
  TaskHandle spawn_with_handle(boost::asio::awaitable<T> task) const {
    return spawn_with_handle_on(make_strand(), std::move(task));
  }
  template <class T>
  TaskHandle spawn_with_handle_on(Strand strand, boost::asio::awaitable<T> task) const {
    return spawn_with_handle_on(std::move(strand), std::move(task), detail::ReportFailure{});
  }
  // The same, with `done(std::exception_ptr)` called once the task has
  // ended (and is marked finished), with its exception or null: the task's
  // failures are then for `done` to report.
  template <class T, class Done>
  TaskHandle spawn_with_handle_on(Strand strand, boost::asio::awaitable<T> task, Done done) const {
    TaskLink link(std::move(strand));
    link.spawn(std::move(task), std::move(done));
    return link.handle();
  }

 private:
  explicit TaskSpawner(Executor executor) : executor_(std::move(executor)) {}
  Executor executor_;
};

}  // namespace pelorin::spawner
