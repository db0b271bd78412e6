#include "core/client/tls_contexts.hpp"

#include "core/sync/fork_guard.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pelorin::client::tls {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Loaded = Result<ContextPtr, std::string>;

// What a load makes: the context of one kind, or that of one CA file.
struct Material {
  enum class Kind { unverified, system_store, ca_file } kind;
  std::string path;  // ca_file only

  auto operator<=>(const Material&) const = default;
};

Material material_of(const ConnectOptions& options) {
  if (!options.verify_certificate) return {Material::Kind::unverified, {}};
  if (!options.ca_file) return {Material::Kind::system_store, {}};
  return {Material::Kind::ca_file, *options.ca_file};
}

// A connection waiting for a load. The loader hands the outcome over on the
// waiter's own executor, where it sets `loaded` and cancels the timer; the
// timer otherwise runs until the open deadline.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : executor(executor), timer(executor) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  std::optional<Loaded> loaded;
};

// A load in progress on its loader thread, and who waits for it.
struct Load {
  std::vector<std::shared_ptr<Waiter>> waiters;
};

struct Contexts {
  // Held only to look up and to hand over, never across file work or
  // OpenSSL's; held across fork() (sync::guard_across_fork).
  std::mutex mutex;
  ContextPtr unverified;
  ContextPtr system_store;
  // The CA file used last, as it was when it was read.
  std::string ca_path;
  FileIdentity ca_identity;
  ContextPtr ca;
  std::map<Material, std::shared_ptr<Load>> loading;

  // Held shared by a loader while it is in OpenSSL. At exit it is taken
  // for good (exiting set first) before OpenSSL's own exit handler frees
  // what a loader would use: loader threads are never joined.
  std::shared_timed_mutex* in_openssl = new std::shared_timed_mutex;
  std::atomic<bool> exiting{false};
  std::atomic<bool> exit_hook_set{false};
};

// In a child process just forked. The contexts made are kept.
void forget_loads_after_fork(Contexts& cache) {
  // The loads in progress have no thread here, and their waiters belong to
  // the parent's runtime: left alone (leaked), and the next connection
  // starts a load of its own.
  static_cast<void>(new std::map<Material, std::shared_ptr<Load>>(std::move(cache.loading)));
  cache.loading.clear();
  // A loader of the parent may have held it: it stays with the parent's
  // loaders (a loader holds it for as long as OpenSSL takes, too long to
  // wait for in fork()).
  cache.in_openssl = new std::shared_timed_mutex;
}

Contexts& contexts() {
  // Never destroyed: loader threads and connections may outlive static
  // destruction.
  static Contexts* instance = [] {
    auto* created = new Contexts;
    sync::guard_across_fork(&created->mutex, [created] { forget_loads_after_fork(*created); });
    return created;
  }();
  return *instance;
}

void stop_openssl_work() {
  auto& cache = contexts();
  cache.exiting.store(true);
  // Bounded: a loader stuck inside OpenSSL (the system's store on a hung
  // mount) must not hold up the exit.
  static_cast<void>(cache.in_openssl->try_lock_for(std::chrono::seconds(1)));
}

// Runs `work`, OpenSSL's, unless the process is exiting (then nullopt).
template <class Work>
auto in_openssl(Work work) -> std::optional<decltype(work())> {
  auto& cache = contexts();
  std::optional<decltype(work())> made;
  {
    std::shared_lock lock(*cache.in_openssl);
    if (cache.exiting.load()) return std::nullopt;
    made.emplace(work());
  }
  // Registered once OpenSSL has registered its own exit handler, so that
  // it runs before that one.
  if (!cache.exit_hook_set.exchange(true)) std::atexit(stop_openssl_work);
  return made;
}

// Loads (or looks up) the context of `material`, and keeps it; nullopt when
// the process exits meanwhile.
std::optional<Loaded> load_material(const Material& material) {
  auto& cache = contexts();
  switch (material.kind) {
    case Material::Kind::unverified:
    case Material::Kind::system_store: {
      const bool verify = material.kind == Material::Kind::system_store;
      auto made = in_openssl([verify] { return verify ? system_store_context() : unverified_context(); });
      if (!made) return std::nullopt;
      std::lock_guard lock(cache.mutex);
      (verify ? cache.system_store : cache.unverified) = *made;
      return Loaded(*made);
    }
    case Material::Kind::ca_file:
      break;
  }
  const std::string& path = material.path;
  auto identity = identify_ca_file(path);
  if (!identity) return Loaded(err(std::move(identity).error()));
  {
    std::lock_guard lock(cache.mutex);
    if (cache.ca && cache.ca_path == path && cache.ca_identity == *identity) return Loaded(cache.ca);
  }
  auto pem = read_ca_file(path);
  if (!pem) return Loaded(err(std::move(pem).error()));
  auto made = in_openssl([&] { return ca_file_context(path, *pem); });
  if (!made) return std::nullopt;
  if (*made) {
    std::lock_guard lock(cache.mutex);
    cache.ca_path = path;
    cache.ca_identity = *identity;
    cache.ca = made->value();
  }
  return std::move(*made);
}

// Ends `load`: the waiters get `loaded` on their executors, and the next
// connection that wants the material starts a load of its own.
void hand_over(const Material& material, const std::shared_ptr<Load>& load, const Loaded& loaded) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(contexts().mutex);
    auto found = contexts().loading.find(material);
    if (found != contexts().loading.end() && found->second == load) contexts().loading.erase(found);
    waiters.swap(load->waiters);
  }
  for (auto& waiter : waiters) {
    try {
      asio::post(waiter->executor, [waiter, loaded] {
        waiter->loaded = loaded;
        waiter->timer.cancel();
      });
    } catch (...) {
      // Out of memory: the waiter meets its deadline or its cancellation.
    }
  }
}

// The loader thread's work. It never touches Python, and nothing waits for
// it to end: one that blocks for ever is left behind.
void run_loader(const Material& material, const std::shared_ptr<Load>& load) noexcept {
  // Signals are for the other threads: none interrupts a read here.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::optional<Loaded> loaded;
  try {
    loaded = load_material(material);
  } catch (const std::exception& e) {
    loaded.emplace(err("TLS error: " + std::string(e.what())));
  } catch (...) {
    loaded.emplace(err(std::string("TLS error: the CA certificates could not be loaded")));
  }
  if (loaded) hand_over(material, load, *loaded);
}

// Starts the loader thread of `load`; the failure text when there is none.
std::optional<std::string> start_loader(const Material& material, const std::shared_ptr<Load>& load) noexcept {
  try {
    std::thread([material, load] { run_loader(material, load); }).detach();
    return std::nullopt;
  } catch (const std::exception& e) {
    return "TLS error: cannot start loading the CA certificates: " + std::string(e.what());
  }
}

// Takes a waiter that gave up out of its load, so that a load that never
// ends does not gather them.
struct LeaveLoad {
  std::shared_ptr<Load> load;
  std::shared_ptr<Waiter> waiter;
  ~LeaveLoad() {
    std::lock_guard lock(contexts().mutex);
    std::erase(load->waiters, waiter);
  }
};

}  // namespace

asio::awaitable<std::optional<Loaded>> client_context(const ConnectOptions& options,
                                                      std::optional<Clock::time_point> deadline) {
  Material material = material_of(options);
  auto& cache = contexts();
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  ContextPtr ready;
  std::shared_ptr<Load> load;
  std::shared_ptr<Waiter> waiter;
  bool start = false;
  {
    std::lock_guard lock(cache.mutex);
    if (material.kind == Material::Kind::unverified) ready = cache.unverified;
    if (material.kind == Material::Kind::system_store) ready = cache.system_store;
    if (!ready) {
      // A CA file goes to a loader every time: even its stat() may block.
      auto& entry = cache.loading[material];
      start = !entry;
      if (start) entry = std::make_shared<Load>();
      load = entry;
      waiter = std::make_shared<Waiter>(executor);
      load->waiters.push_back(waiter);
    }
  }
  if (ready) co_return Loaded(std::move(ready));
  if (start) {
    if (auto failure = start_loader(material, load)) hand_over(material, load, err(std::move(*failure)));
  }

  LeaveLoad leave{load, waiter};
  waiter->timer.expires_at(deadline ? *deadline : Clock::time_point::max());
  auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter->loaded) co_return std::move(waiter->loaded);
  // The hand-over always sets `loaded` before it cancels: aborted without
  // it, the caller was cancelled.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return std::nullopt;
}

}  // namespace pelorin::client::tls
