#include "python/bridge/blocking_call.hpp"

#include "python/bridge/call_timeout.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/runtime/runtime.hpp"
#include "python/bridge/deferred_release.hpp"
#include "python/capi/compat.hpp"

namespace pelorin::python::detail {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word is the atomic's own storage");

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) noexcept {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Beyond this a timeout is no limit in practice (and would overflow the clock).

// At interpreter exit (the exit hook has stopped the runtime, or the
// interpreter finalizes) only daemon threads still wait here, and their
// calls can no longer finish: such a thread sleeps until the process ends
// instead of taking the GIL back. When the exit begins after this check,
// CPython ends the thread in Py_END_ALLOW_THREADS with the unwind of
// thread_exit.hpp: no frame from there to the method's entry holds a Python
// object, is noexcept or swallows it.
bool exiting() noexcept { return runtime::is_stopping() || interpreter_finalizing(); }

[[noreturn]] void sleep_until_exit() noexcept {
  for (;;) pause();
}

}  // namespace

void BlockingWaiter::complete(std::unique_ptr<Call> call) noexcept {
  call_ = std::move(call);
  finished_.store(1, std::memory_order_release);
  syscall(SYS_futex, futex_word(finished_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

BlockingWaiter::Wake BlockingWaiter::wait(const Deadline& deadline) noexcept {
  for (;;) {
    if (finished_.load(std::memory_order_acquire)) return Wake::finished;
    timespec left{};
    if (deadline) {
      auto remaining = *deadline - std::chrono::steady_clock::now();
      if (remaining <= std::chrono::steady_clock::duration::zero()) return Wake::timed_out;
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining);
      left.tv_sec = static_cast<time_t>(seconds.count());
      left.tv_nsec = static_cast<long>(std::chrono::nanoseconds(remaining - seconds).count());
    }
    // Sleeps only while the word still says "not finished"; a relative
    // timeout of FUTEX_WAIT runs on the monotonic clock, as the deadline does.
    long slept = syscall(SYS_futex, futex_word(finished_), FUTEX_WAIT_PRIVATE, 0, deadline ? &left : nullptr,
                         nullptr, 0);
    if (slept != 0 && errno == EINTR && !finished_.load(std::memory_order_acquire)) return Wake::interrupted;
    // Woken, the word changed before the sleep, or the timeout: look again.
  }
}

void hand_to_waiter(std::unique_ptr<Call> call) noexcept {
  // The call stops owning its waiter, which owns the call from now on; the
  // caller's share (if it still waits) keeps the waiter.
  std::shared_ptr<BlockingWaiter> waiter = std::move(call->waiter);
  waiter->complete(std::move(call));
}

boost::asio::io_context* prepare_blocking(Call& call) {
  release_deferred();
  boost::asio::io_context* runtime = runtime_for_call();
  if (!runtime) return nullptr;
  call.link = std::make_shared<CancelLink>();
  call.waiter = std::make_shared<BlockingWaiter>();
  return runtime;
}

Deadline deadline_after(const std::optional<double>& timeout) noexcept {
  if (!timeout || *timeout >= kLongestTimeout) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*timeout));
}

PyObject* wait_for_outcome(BlockingWaiter& waiter, CancelLink& link, const Deadline& deadline,
                           const std::optional<double>& timeout) {
  for (;;) {
    BlockingWaiter::Wake wake;
    Py_BEGIN_ALLOW_THREADS
    wake = waiter.wait(deadline);
    if (exiting()) sleep_until_exit();
    Py_END_ALLOW_THREADS
    if (wake == BlockingWaiter::Wake::finished) break;
    if (wake == BlockingWaiter::Wake::timed_out) {
      link.abandon();
      Ref error = timeout_error(timeout.value_or(0.0));
      if (error) restore_error(std::move(error));
      return nullptr;
    }
    // A signal's handler runs here (the main thread's); one that raises,
    // as SIGINT's does, ends the wait. Other threads just sleep again.
    if (PyErr_CheckSignals() < 0) {
      link.abandon();
      return nullptr;
    }
  }
  std::unique_ptr<Call> call = waiter.take();
  bool is_exception = false;
  Ref outcome = call->outcome_object(is_exception);
  if (!outcome) return nullptr;
  if (!is_exception) return outcome.release();
  restore_error(std::move(outcome));
  return nullptr;
}

}  // namespace pelorin::python::detail
