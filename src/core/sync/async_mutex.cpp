#include "core/sync/async_mutex.hpp"

#include <mutex>
#include <utility>

#include <boost/system/system_error.hpp>

#include "core/sync/wait_queue.hpp"

namespace pelorin::sync {

// Ownership passes directly from the holder to the first waiter, so a
// newcomer never overtakes the queue.
struct AsyncMutexGuard::State {
  std::mutex mutex;
  bool locked = false;
  detail::WaitQueue<> waiters;

  void release() {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      locked = false;
      return;
    }
    detail::wake(waiters.pop_front().handler);
  }
};

AsyncMutexGuard::AsyncMutexGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
AsyncMutexGuard::AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}
AsyncMutexGuard::~AsyncMutexGuard() { unlock(); }

void AsyncMutexGuard::unlock() {
  if (auto state = std::move(state_)) state->release();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<AsyncMutexGuard::State>()) {}
AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked && state->waiters.empty()) {
      state->locked = true;
      co_return AsyncMutexGuard(state);
    }
  }
  auto ec = co_await detail::park(state, &AsyncMutexGuard::State::waiters, std::monostate{},
                                  [](AsyncMutexGuard::State& s, std::monostate&) {
                                    if (s.locked || !s.waiters.empty()) return std::optional<boost::system::error_code>();
                                    s.locked = true;
                                    return std::optional<boost::system::error_code>(std::in_place);
                                  });
  if (ec) throw boost::system::system_error(ec);
  co_return AsyncMutexGuard(state);
}

}  // namespace pelorin::sync
