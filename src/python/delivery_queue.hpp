#pragma once
// The delivery queue of one event loop: outcomes of finished calls wait here
// until a ResultSetter, scheduled on the loop, completes their futures.

#include "python/call.hpp"

#include <mutex>
#include <vector>

namespace pelorin::python::detail {

class DeliveryQueue : public std::enable_shared_from_this<DeliveryQueue> {
 public:
  // The queue of `loop`, made when it has none. GIL held; null with the
  // Python error set on failure.
  static std::shared_ptr<DeliveryQueue> of(PyObject* loop);

  DeliveryQueue(Ref loop, Ref create_future, Ref call_soon_threadsafe) noexcept;
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // loop.create_future, bound. Borrowed.
  PyObject* create_future() const noexcept { return create_future_; }

  // Appends a finished call. Any thread, without the GIL: the GIL is taken
  // only when the queue was empty, to schedule a drain on the loop.
  void push(std::unique_ptr<Call> call) noexcept;

  // The ResultSetter's work, on the loop's thread with the GIL: completes
  // the queued futures. Null with the Python error set when a completion
  // failed; the calls after it are put back and a new drain is scheduled.
  PyObject* drain();

 private:
  // GIL held. When the loop refuses the drain (it has been closed), the
  // refusal is printed and the queued outcomes are dropped.
  void schedule_drain() noexcept;
  void discard() noexcept;

  // Owned; released through release_later(), since the last owner of the
  // queue may be a runtime thread.
  PyObject* loop_;
  PyObject* create_future_;
  PyObject* call_soon_threadsafe_;

  const unsigned generation_;  // of the process that made it (see ModuleState)
  std::mutex mutex_;
  std::vector<std::unique_ptr<Call>> calls_;
  bool drain_scheduled_ = false;
};

// Whether a runtime thread may still take the GIL: not once the runtime is
// being shut down at interpreter exit, nor on a finalizing interpreter.
bool python_usable() noexcept;

}  // namespace pelorin::python::detail
