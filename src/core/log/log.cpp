#include "core/log/log.hpp"

#include "core/sync/fork_guard.hpp"

#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace pelorin::log {

namespace {

// The installed sink, swapped whole so that a line being written keeps the
// sink it started with alive while another thread replaces it.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
};

Installed& installed() {
  // Never destroyed: threads may still log while the process exits.
  static Installed* instance = [] {
    auto* created = new Installed;
    sync::guard_across_fork(&created->mutex, nullptr);
    return created;
  }();
  return *instance;
}

}  // namespace

Sink set_sink(Sink sink, Level max_level) {
  auto& state = installed();
  std::shared_ptr<const Sink> next;
  if (sink) next = std::make_shared<const Sink>(std::move(sink));
  std::shared_ptr<const Sink> previous;
  {
    std::lock_guard lock(state.mutex);
    previous = std::exchange(state.sink, next);
    detail::max_level.store(next ? static_cast<int>(max_level) : -1, std::memory_order_relaxed);
  }
  return previous ? *previous : Sink{};
}

void set_max_level(Level max_level) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  if (state.sink) detail::max_level.store(static_cast<int>(max_level), std::memory_order_relaxed);
}

void forget_sink_after_fork() noexcept {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  detail::max_level.store(-1, std::memory_order_relaxed);
  // Leaked: what it refers to may belong to the parent's threads.
  static_cast<void>(new (std::nothrow) std::shared_ptr<const Sink>(std::move(state.sink)));
  state.sink.reset();
}

void write(Level level, std::string_view line, const Context& context) {
  if (!enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  auto& state = installed();
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(state.mutex);
    sink = state.sink;
  }
  if (sink) (*sink)(Record{level, line, now, context});
}

}  // namespace pelorin::log
