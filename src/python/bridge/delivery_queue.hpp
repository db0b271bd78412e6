#pragma once
// The delivery queue of one event loop: outcomes of finished calls wait here
// until a ResultSetter, run on the loop's thread, completes their futures.
//
// The loop learns of queued outcomes through a wake-up descriptor (an
// eventfd) that it watches with add_reader: a runtime thread appends an
// outcome and, when the queue was empty, writes the descriptor, all without
// the GIL, so the loop's thread never waits for a runtime thread to let go
// of the GIL. Loops that can't watch a descriptor, and loops closed
// meanwhile, are asked with call_soon_threadsafe instead (GIL held).

#include "python/bridge/call.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>

namespace pelorin::python::detail {

// Finished calls in order, linked through the calls themselves: adding one,
// or putting calls back, never allocates, so an outcome is never lost for
// want of memory on its way to the loop.
class CallList {
 public:
  CallList() noexcept = default;
  CallList(const CallList&) = delete;
  CallList& operator=(const CallList&) = delete;
  ~CallList() {
    while (pop_front()) {
    }
  }

  bool empty() const noexcept { return !head_; }

  void push_back(std::unique_ptr<Call> call) noexcept {
    Call* added = call.release();
    added->next_queued = nullptr;
    (tail_ ? tail_->next_queued : head_) = added;
    tail_ = added;
  }

  std::unique_ptr<Call> pop_front() noexcept {
    std::unique_ptr<Call> first(head_);
    if (head_) {
      head_ = std::exchange(first->next_queued, nullptr);
      if (!head_) tail_ = nullptr;
    }
    return first;
  }

  // Moves every call of `later` to the end of this list.
  void append(CallList& later) noexcept {
    if (!later.head_) return;
    (tail_ ? tail_->next_queued : head_) = std::exchange(later.head_, nullptr);
    tail_ = std::exchange(later.tail_, nullptr);
  }

  void swap(CallList& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
  }

 private:
  Call* head_ = nullptr;  // owned, with the calls linked after it
  Call* tail_ = nullptr;
};

class DeliveryQueue : public std::enable_shared_from_this<DeliveryQueue> {
 public:
  // The queue of `loop`, made and attached to the loop when it has none.
  // GIL held, on the loop's thread; null with the Python error set on
  // failure.
  static std::shared_ptr<DeliveryQueue> of(PyObject* loop);

  // `loop_ref`: a weak reference to the loop when `weak`, else the loop.
  DeliveryQueue(Ref loop_ref, bool weak) noexcept;
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Appends a finished call. On a thread of `runtime`, without the GIL: the
  // loop is woken only when the queue was empty, and then by a handler
  // posted to `runtime`, behind the handlers already queued there. Those are
  // mostly the other answers of the same poll: their calls join this batch,
  // and the loop's thread is woken once for all of them instead of once per
  // call (on a CPU it shares with a runtime thread, that is a switch between
  // the two threads per call).
  void push(std::unique_ptr<Call> call, boost::asio::io_context& runtime) noexcept;

  // The ResultSetter's work, on the loop's thread with the GIL: completes
  // the queued futures. Null with the Python error set when a completion
  // failed; the calls after it are put back and the loop is woken again.
  PyObject* drain();

  // The loop has dropped the watch on the wake-up descriptor (it has been
  // closed, or has gone). Queued outcomes are dropped, as a loop drops the
  // callbacks it had scheduled; later ones go through
  // call_soon_threadsafe, which reports the closed loop. GIL held.
  void detach();

 private:
  // Watches the wake-up descriptor from `loop`; false when the loop can't
  // (the queue then always schedules its drains). GIL held.
  bool attach(PyObject* loop);
  // Wakes the loop for a drain. With `gil` false the caller (a runtime
  // thread) doesn't hold the GIL and takes it only when the loop must be
  // asked through Python.
  void wake(bool attached, bool gil);
  // GIL held. When the loop refuses the drain (it has been closed), the
  // refusal is printed and the queued outcomes are dropped; when there is no
  // memory to ask it, they wait for the next outcome to ask again.
  void schedule_drain();
  void discard();
  // The loop (a new reference), or null when it has gone. GIL held.
  Ref loop() const;

  // Owned; released through release_later(), since the last owner of the
  // queue may be a runtime thread. A weak reference to the loop while the
  // loop watches the descriptor, so that the loop's watch doesn't keep the
  // loop alive; a strong one otherwise.
  PyObject* loop_ref_;
  const bool loop_ref_is_weak_;
  int wake_fd_ = -1;

  const unsigned generation_;  // of the process that made it (fork_generation.hpp)
  std::mutex mutex_;
  CallList calls_;
  bool drain_scheduled_ = false;
  bool attached_ = false;  // the loop watches wake_fd_
};

// Whether a runtime thread may still take the GIL: not once the runtime is
// being shut down at interpreter exit, nor on a finalizing interpreter.
bool python_usable() noexcept;

}  // namespace pelorin::python::detail
