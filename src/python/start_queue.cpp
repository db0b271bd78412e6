// Starting workers in batches: the calling thread only queues a call, and
// posts to the runtime when the queue was empty; one runtime thread then
// starts every call queued by then. The loop's thread so never waits for a
// wake-up of a runtime thread per call, nor makes the strand and coroutine
// frames of each worker.

#include "python/bridge.hpp"
#include "python/module_state.hpp"

#include <boost/asio/post.hpp>

namespace pelorin::python::detail {

namespace {

void start_pending(boost::asio::io_context& runtime) noexcept {
  auto& starts = state().starts;
  std::vector<PendingStart*> batch;
  {
    std::lock_guard lock(starts.mutex);
    batch.swap(starts.pending);
    starts.posted_to = nullptr;
  }
  for (PendingStart* start : batch) {
    start->start(runtime);
    delete start;
  }
}

}  // namespace

void submit(std::unique_ptr<PendingStart> start, boost::asio::io_context& runtime) {
  auto& starts = state().starts;
  bool post = false;
  {
    std::lock_guard lock(starts.mutex);
    starts.pending.push_back(start.get());
    start.release();
    // A batch posted to another runtime (the parent's, in a forked child)
    // will never run here.
    post = starts.posted_to != &runtime;
    starts.posted_to = &runtime;
  }
  if (!post) return;
  try {
    boost::asio::post(runtime, [&runtime] { start_pending(runtime); });
  } catch (...) {
    // Queued calls wait for the next post.
    std::lock_guard lock(starts.mutex);
    if (starts.posted_to == &runtime) starts.posted_to = nullptr;
    throw;
  }
}

}  // namespace pelorin::python::detail
