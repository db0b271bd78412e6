#pragma once
// An asynchronous mutex for coroutines: granted first come, first served;
// a waiter that is cancelled (terminal cancellation of its coroutine)
// leaves the queue at once; the lock is released when its guard goes.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace pelorin::sync {

class AsyncMutex;

class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept;
  AsyncMutexGuard& operator=(AsyncMutexGuard&&) noexcept;
  ~AsyncMutexGuard();
  void unlock();

 private:
  friend class AsyncMutex;
  struct State;
  explicit AsyncMutexGuard(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits for the lock. Throws operation_aborted (as every awaited
  // operation does) when the waiting coroutine is cancelled.
  boost::asio::awaitable<AsyncMutexGuard> lock();

 private:
  std::shared_ptr<AsyncMutexGuard::State> state_;
};

// A value guarded by an AsyncMutex, shared by a Python object and its
// operations in flight.
template <class T>
struct Guarded {
  template <class... Args>
  explicit Guarded(Args&&... args) : value(std::forward<Args>(args)...) {}
  AsyncMutex mutex;
  T value;
};

}  // namespace pelorin::sync
