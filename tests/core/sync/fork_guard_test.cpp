// State guarded across fork(): the child finds every guarded lock free over
// consistent state, and each reset runs once all of them are free.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/sync/fork_guard.hpp"

namespace pelorin {
namespace {

// Runs `child` in a forked process and gives its exit status; -1 when it
// hangs (a lock held for ever may stop it inside fork() itself), or is
// killed.
int in_child(const std::function<int()>& child) {
  pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two numbers that are equal whenever their lock is free. Never destroyed,
// like the states the guard is meant for.
struct Pair {
  std::mutex mutex;
  long first = 0;
  long second = 0;
  bool reset = false;
};

TEST(ForkGuardTest, ChildFindsTheLockFreeOverWholeStateWhileAThreadKeepsTakingIt) {
  auto* pair = new Pair;
  sync::guard_across_fork(&pair->mutex, [pair] { pair->reset = true; });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (long i = 1; !stop.load(); ++i) {
      std::lock_guard lock(pair->mutex);
      pair->first = i;
      std::this_thread::yield();
      pair->second = i;
    }
  });
  int failures = 0;
  for (int round = 0; round < 50; ++round) {
    int status = in_child([pair] {
      if (!pair->reset) return 1;
      std::unique_lock lock(pair->mutex, std::try_to_lock);
      if (!lock) return 2;
      return pair->first == pair->second ? 0 : 3;
    });
    if (status != 0) ++failures;
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(pair->reset);  // the parent's state is untouched
}

TEST(ForkGuardTest, AResetMayTakeAnotherGuardedLock) {
  auto* earlier = new Pair;
  auto* later = new Pair;
  // Registered first, so its reset runs before the later state's would have
  // let its lock go.
  sync::guard_across_fork(&earlier->mutex, [earlier, later] {
    std::lock_guard lock(later->mutex);
    earlier->first = later->first;
  });
  sync::guard_across_fork(&later->mutex, nullptr);
  later->first = 7;
  EXPECT_EQ(in_child([earlier] { return earlier->first == 7 ? 0 : 1; }), 0);
}

}  // namespace
}  // namespace pelorin
