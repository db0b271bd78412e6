#include "core/runtime/runtime.hpp"

#include "core/spawner/task_spawner.hpp"
#include "core/sync/fork_guard.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <cxxabi.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pelorin::runtime {

namespace {

// One thread runs each context: a hint of one lets its scheduler keep the
// handlers that the thread posts to itself in a queue of the thread's own.
struct Worker {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
};

struct Runtime {
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};

  void stop() {
    for (auto& worker : workers) worker->context.stop();
  }
};

// Process-wide state. Allocated once and never destroyed: a static
// destructor would run while runtime threads may still be busy (and a
// joinable std::thread there terminates the process).
struct Global {
  std::mutex mutex;
  Runtime* runtime = nullptr;
  std::atomic<bool> stopping{false};
};

Global& global() {
  static Global* instance = [] {
    auto* created = new Global;
    // A child must not use the parent's runtime, whose threads do not exist
    // there: it forgets (leaks) it, and its first get() makes a fresh one.
    sync::guard_across_fork(&created->mutex, [created] {
      created->runtime = nullptr;
      created->stopping.store(false);
    });
    return created;
  }();
  return *instance;
}

std::optional<std::string> read_first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

// The CPU quota of a cgroup, as a number of CPUs, when one is set.
std::optional<double> cgroup_v2_quota(const std::string& dir) {
  // cpu.max: "<quota> <period>" or "max <period>".
  auto line = read_first_line("/sys/fs/cgroup" + dir + "/cpu.max");
  if (!line) return std::nullopt;
  std::istringstream in(*line);
  std::string quota;
  double period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  try {
    return std::stod(quota) / period;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> cgroup_v1_quota(const std::string& mount, const std::string& dir) {
  auto quota = read_first_line("/sys/fs/cgroup/" + mount + dir + "/cpu.cfs_quota_us");
  auto period = read_first_line("/sys/fs/cgroup/" + mount + dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  try {
    double q = std::stod(*quota), p = std::stod(*period);
    if (q <= 0 || p <= 0) return std::nullopt;  // -1: no quota
    return q / p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The smallest quota on the way from the process's cgroup up to the root of
// the cgroup file system as this process sees it.
std::optional<double> cgroup_cpu_quota() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  std::optional<double> best;
  auto consider = [&best](std::optional<double> quota) {
    if (quota && (!best || *quota < *best)) best = quota;
  };
  while (std::getline(cgroups, line)) {
    // "<id>:<controllers>:<path>"
    auto first = line.find(':');
    auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    bool v2 = controllers.empty();
    bool v1_cpu = false;
    {
      std::istringstream names(controllers);
      std::string name;
      while (std::getline(names, name, ',')) v1_cpu = v1_cpu || name == "cpu";
    }
    if (!v2 && !v1_cpu) continue;
    for (std::string dir = path;; dir = dir.substr(0, dir.rfind('/'))) {
      if (v2) {
        consider(cgroup_v2_quota(dir));
      } else {
        consider(cgroup_v1_quota(controllers, dir));
        consider(cgroup_v1_quota("cpu", dir));
      }
      if (dir.empty()) break;
    }
  }
  return best;
}

// One worker thread. A handler that throws must not take the thread (and
// with it the process) down; the forced unwind with which a thread is ended
// must pass through.
void run_worker(boost::asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A handler's exception ends only that handler; the thread goes on.
      spawner::report_task_failure(std::current_exception());
    }
  }
}

// Blocks the signals that are sent to the process as a whole (SIGINT,
// SIGTERM, ...) in the calling thread for its lifetime, so that threads
// created meanwhile inherit the mask: the kernel then delivers such signals
// to the application's threads, where the interpreter's handlers run and a
// thread blocked in a call is woken by them. Faults stay deliverable, and
// so does SIGPROF (profilers sample every thread).
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() noexcept {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPROF}) {
      sigdelset(&blocked, fault);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

std::size_t available_parallelism() {
  std::size_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  if (auto quota = cgroup_cpu_quota()) {
    auto limit = static_cast<std::size_t>(std::ceil(*quota));
    cpus = std::min(cpus, std::max<std::size_t>(limit, 1));
  }
  return std::max<std::size_t>(cpus, 1);
}

Result<boost::asio::io_context*, std::string> get() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (g.stopping.load()) return err(std::string("the runtime has been shut down"));
  if (g.runtime) return &g.runtime->workers.front()->context;
  auto runtime = std::make_unique<Runtime>();
  try {
    std::size_t count = available_parallelism();
    for (std::size_t i = 0; i < count; ++i) {
      runtime->workers.push_back(std::make_unique<Worker>());
      // One thread runs every handler of the context in turn: connections
      // need no strands.
      spawner::mark_single_runner(runtime->workers.back()->context);
      // Its reactor (epoll, wake-up and timer descriptors) is made now, with
      // the runtime, rather than with the worker's first connection: the
      // descriptors the runtime holds are the same from its start on.
      boost::asio::steady_timer reactor_made(runtime->workers.back()->context);
    }
    AsyncSignalsBlocked inherited_by_workers;
    for (auto& worker : runtime->workers) {
      runtime->threads.emplace_back([context = &worker->context] { run_worker(*context); });
    }
  } catch (const std::exception& e) {
    // Threads already started must be stopped before the runtime goes.
    runtime->stop();
    for (auto& thread : runtime->threads) thread.join();
    return err(std::string(e.what()));
  }
  g.runtime = runtime.release();
  return &g.runtime->workers.front()->context;
}

boost::asio::io_context& next_worker(boost::asio::io_context& worker) {
  auto& g = global();
  Runtime* runtime;
  {
    std::lock_guard lock(g.mutex);
    runtime = g.runtime;
  }
  if (!runtime) return worker;
  auto& workers = runtime->workers;
  const bool ours = std::any_of(workers.begin(), workers.end(), [&](const auto& w) { return &w->context == &worker; });
  if (!ours) return worker;
  return workers[runtime->next.fetch_add(1, std::memory_order_relaxed) % workers.size()]->context;
}

void shutdown() {
  auto& g = global();
  Runtime* runtime;
  {
    std::lock_guard lock(g.mutex);
    g.stopping.store(true);
    runtime = g.runtime;
  }
  if (!runtime) return;
  runtime->stop();
  // Joined outside the lock: a worker may be inside get() right now. A
  // worker that calls shutdown itself can't join itself; it ends when its
  // run() returns. The runtime stays allocated: tasks and objects that refer
  // to its context may still be around.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(g.mutex);
    threads.swap(runtime->threads);
  }
  auto self = std::this_thread::get_id();
  for (auto& thread : threads) {
    if (thread.get_id() == self) thread.detach();
    else thread.join();
  }
}

bool is_stopping() noexcept { return global().stopping.load(); }

}  // namespace pelorin::runtime
