// The process-wide runtime: its size, its single creation, fork and shutdown.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/spawner/serial_executor.hpp"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

// Threads that ran a batch of blocking-ish work items on the runtime.
std::set<std::thread::id> threads_used(boost::asio::io_context& context, int items) {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  std::vector<std::future<void>> done;
  for (int i = 0; i < items; ++i) {
    auto promise = std::make_shared<std::promise<void>>();
    done.push_back(promise->get_future());
    boost::asio::post(context, [&, promise] {
      std::this_thread::sleep_for(2ms);
      {
        std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
      }
      promise->set_value();  // last: the waiter's locals go once it is woken
    });
  }
  for (auto& f : done) f.wait();
  return ids;
}

// Runs `child` in a forked process and gives its exit status (-1: killed).
int in_child(const std::function<int()>& child) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);  // a hang in the child must not hang the test
    _exit(child());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RuntimeTest, ParallelismFollowsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  auto count = runtime::available_parallelism();
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, static_cast<std::size_t>(CPU_COUNT(&set)));

  // Pinned to one CPU, a new process sees one.
  EXPECT_EQ(in_child([] {
              cpu_set_t one;
              CPU_ZERO(&one);
              CPU_SET(sched_getcpu(), &one);
              if (sched_setaffinity(0, sizeof one, &one) != 0) return 2;
              if (runtime::available_parallelism() != 1) return 1;
              // Its runtime has one thread, and connections there no strands.
              auto context = runtime::get();
              if (!context) return 3;
              return boost::asio::has_service<spawner::SingleRunner>(*context.value()) ? 0 : 4;
            }),
            0);
}

TEST(RuntimeTest, OneRuntimeWithOneThreadPerAvailableCpu) {
  std::vector<std::future<boost::asio::io_context*>> firsts;
  for (int i = 0; i < 4; ++i) {
    firsts.push_back(std::async(std::launch::async, [] { return runtime::get().value(); }));
  }
  auto* context = runtime::get().value();
  for (auto& f : firsts) EXPECT_EQ(f.get(), context);
  // One worker per CPU, each a context of its own that one thread runs:
  // next_worker() visits every one in turn.
  const std::size_t count = runtime::available_parallelism();
  std::set<boost::asio::io_context*> workers;
  for (std::size_t i = 0; i < 2 * count; ++i) workers.insert(&runtime::next_worker(*context));
  EXPECT_EQ(workers.size(), count);
  EXPECT_EQ(workers.count(context), 1u);
  std::set<std::thread::id> all_threads;
  for (auto* worker : workers) {
    EXPECT_TRUE(boost::asio::has_service<spawner::SingleRunner>(*worker));
    auto ids = threads_used(*worker, 50);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
    all_threads.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all_threads.size(), count);
  // A context of no runtime's is its own next worker.
  boost::asio::io_context other;
  EXPECT_EQ(&runtime::next_worker(other), &other);
}

TEST(RuntimeTest, ChildAfterForkGetsAFreshRuntime) {
  auto* parent = runtime::get().value();
  EXPECT_EQ(in_child([parent] {
              auto child = runtime::get();
              if (!child || child.value() == parent) return 1;
              return threads_used(*child.value(), 10).empty() ? 1 : 0;
            }),
            0);
  // The parent's runtime is untouched.
  EXPECT_FALSE(threads_used(*parent, 10).empty());
}

TEST(RuntimeTest, ShutdownStopsAndJoinsAndRefusesANewRuntime) {
  EXPECT_EQ(in_child([] {
              auto* context = runtime::get().value();
              if (threads_used(*context, 10).empty()) return 1;
              runtime::shutdown();
              if (!runtime::is_stopping() || !context->stopped()) return 2;
              if (runtime::get().ok()) return 3;
              runtime::shutdown();  // twice is harmless
              return 0;
            }),
            0);
}

// A signal sent to the process must reach a thread of the application (the
// interpreter's handlers, a call blocked waiting), never a runtime thread;
// faults stay deliverable everywhere.
TEST(RuntimeTest, WorkersBlockProcessSignalsAndTheCreatorKeepsItsMask) {
  EXPECT_EQ(in_child([] {
              auto* context = runtime::get().value();
              sigset_t creator;
              pthread_sigmask(SIG_BLOCK, nullptr, &creator);
              if (sigismember(&creator, SIGINT) || sigismember(&creator, SIGTERM)) return 1;
              std::promise<sigset_t> worker;
              boost::asio::post(*context, [&worker] {
                sigset_t mask;
                pthread_sigmask(SIG_BLOCK, nullptr, &mask);
                worker.set_value(mask);
              });
              sigset_t mask = worker.get_future().get();
              for (int blocked : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGCHLD}) {
                if (!sigismember(&mask, blocked)) return 2;
              }
              for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
                if (sigismember(&mask, fault)) return 3;
              }
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace pelorin
