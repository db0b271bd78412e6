#include "core/log/log.hpp"

#include <memory>
#include <new>
#include <mutex>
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
  static Installed* instance = new Installed;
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
  detail::max_level.store(-1, std::memory_order_relaxed);
  new (&state.mutex) std::mutex;
  new (&state.sink) std::shared_ptr<const Sink>;
}

void write(Level level, std::string_view line) {
  if (!enabled(level)) return;
  auto& state = installed();
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(state.mutex);
    sink = state.sink;
  }
  if (sink) (*sink)(level, line);
}

}  // namespace pelorin::log
