// Starting workers in batches: the calling thread only queues a call, and
// wakes the runtime when the queue was empty; one runtime thread then starts
// every call queued by then. The loop's thread so never waits for a runtime
// thread, nor makes the strand and coroutine frames of each worker.
//
// The wake-up is an eventfd that the runtime watches, written after the
// queue's lock is let go. (A post to the io_context would wake the runtime
// while holding the io_context's own lock: on a busy CPU the woken thread
// then runs at once, finds the lock taken and has to wait for the loop's
// thread to be scheduled again.)

#include "python/bridge/bridge.hpp"
#include "python/bridge/wake_fd.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "core/sync/fork_guard.hpp"

namespace pelorin::python::detail {

class StartWaker;

namespace {

// Calls waiting for a runtime thread to start their workers, the runtime
// that has been woken to start them (null when none is), and that runtime's
// wake-up descriptor (never freed). Any thread, under `mutex`.
struct Starts {
  std::mutex mutex;
  std::vector<PendingStart*> pending;  // owned
  void* woken = nullptr;
  StartWaker* waker = nullptr;
};

Starts& starts_of_process() noexcept {
  // Never destroyed: runtime threads may start calls while the interpreter
  // shuts down.
  static Starts* instance = [] {
    auto* created = new Starts;
    // The queued calls and the waker belong to the parent's runtime: left
    // behind (leaked).
    sync::guard_across_fork(&created->mutex, [created] {
      created->pending.clear();
      created->woken = nullptr;
      created->waker = nullptr;
    });
    return created;
  }();
  return *instance;
}

void start_pending(boost::asio::io_context& runtime) noexcept {
  auto& starts = starts_of_process();
  std::vector<PendingStart*> batch;
  {
    std::lock_guard lock(starts.mutex);
    batch.swap(starts.pending);
    starts.woken = nullptr;
  }
  for (PendingStart* start : batch) {
    start->start(runtime);
    delete start;
  }
}

}  // namespace

// The runtime's wake-up descriptor for starts. Made once per runtime and
// never destroyed: its wait is outstanding for as long as the runtime runs.
class StartWaker {
 public:
  // Null when the descriptor can't be made; calls then wake the runtime by
  // posting to it.
  static StartWaker* make(boost::asio::io_context& runtime) noexcept {
    int fd = make_wake_fd();
    if (fd < 0) return nullptr;
    StartWaker* waker = nullptr;
    try {
      waker = new StartWaker(runtime, fd);
    } catch (...) {
      ::close(fd);
      return nullptr;
    }
    try {
      // The first wait is started on the runtime, like every later one.
      boost::asio::post(runtime, [waker] { waker->run(); });
    } catch (...) {
      // Leaked: the descriptor is the runtime's now.
      return nullptr;
    }
    return waker;
  }

  boost::asio::io_context& runtime() noexcept { return runtime_; }

  // Any thread. False when the runtime isn't watching (it must be posted to).
  bool wake() noexcept {
    return !broken_.load(std::memory_order_acquire) && signal_wake_fd(fd_);
  }

 private:
  StartWaker(boost::asio::io_context& runtime, int fd)
      : runtime_(runtime), descriptor_(runtime, fd), fd_(fd) {}

  // On a runtime thread: waits for the next wake-up, then starts what is
  // queued. The wait is started before the count is read, so that a wake-up
  // written after the read finds a wait to complete.
  void run() noexcept {
    try {
      descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                             [this](const boost::system::error_code& error) {
                               if (!error) run();
                             });
    } catch (...) {
      // Out of memory: later calls post instead.
      broken_.store(true, std::memory_order_release);
    }
    clear_wake_fd(fd_);
    start_pending(runtime_);
  }

  boost::asio::io_context& runtime_;
  boost::asio::posix::stream_descriptor descriptor_;
  const int fd_;
  std::atomic<bool> broken_{false};
};

void submit(std::unique_ptr<PendingStart> start, boost::asio::io_context& runtime) {
  auto& starts = starts_of_process();
  bool wake = false;
  StartWaker* waker = nullptr;
  {
    std::lock_guard lock(starts.mutex);
    // A forked child has a runtime of its own, and needs a waker of its own.
    if (!starts.waker || &starts.waker->runtime() != &runtime) {
      starts.waker = StartWaker::make(runtime);
    }
    waker = starts.waker;
    starts.pending.push_back(start.get());
    start.release();
    // A wake-up of another runtime (the parent's, in a forked child) will
    // never reach this one.
    wake = starts.woken != &runtime;
    starts.woken = &runtime;
  }
  if (!wake || (waker && waker->wake())) return;
  try {
    boost::asio::post(runtime, [&runtime] { start_pending(runtime); });
  } catch (...) {
    // Out of memory: the queued calls (this one among them, whose caller
    // gets its future) are started from here rather than left waiting for a
    // wake-up that may never come. A start that fails in turn fails its
    // future as for a crash.
    start_pending(runtime);
  }
}

}  // namespace pelorin::python::detail
