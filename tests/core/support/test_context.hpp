#pragma once
// An io_context of the test's own, run by a few threads like the runtime,
// on which tests start coroutines and wait for them from the test thread.
//
//   test::TestContext ctx;
//   auto result = ctx.block_on(some_coroutine());     // throws on time-out
//   auto handle = ctx.spawn(other_coroutine());       // drop to cancel
//   EXPECT_TRUE(ctx.drain());   // no task, timer or socket operation left

#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/spawner/task_spawner.hpp"

namespace pelorin::test {

class TestContext {
 public:
  // With one thread, the context is run the way the runtime runs on one CPU:
  // connections and tasks get no strands.
  explicit TestContext(int threads = 2) : work_(std::in_place, io_.get_executor()) {
    if (threads == 1) spawner::mark_single_runner(io_);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mutex_);
        ++finished_;
        done_.notify_all();
      });
    }
  }
  ~TestContext() {
    work_.reset();
    if (!drain(std::chrono::seconds(10))) io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  boost::asio::io_context& io() { return io_; }
  spawner::TaskSpawner spawner() { return spawner::TaskSpawner::new_(io_.get_executor()); }

  // Runs `task` to its end and gives its result; after `timeout` the task
  // is cancelled and std::runtime_error thrown (the test fails).
  template <class T>
  T block_on(boost::asio::awaitable<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto strand = boost::asio::make_strand(io_);
    auto future = boost::asio::co_spawn(strand, wrap(std::move(task)),
                                        boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
    if (future.wait_for(timeout) != std::future_status::ready) {
      boost::asio::post(strand, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
      future.wait();
      throw std::runtime_error("the task did not finish in time");
    }
    return std::move(*future.get());
  }

  // Releases the context's work guard and waits until every thread's run()
  // has returned, i.e. nothing at all is left to do; false on time-out.
  bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    work_.reset();
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, timeout, [&] { return finished_ == threads_.size(); });
  }

 private:
  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t finished_ = 0;
};

}  // namespace pelorin::test
