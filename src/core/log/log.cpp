/*
 * Keeps the process's one log sink in an Installed holder and mirrors whether it exists into
 * detail::max_level, which enabled() reads without the lock. The level is stored inside the
 * holder's lock, so level and sink change together; -1 means no sink.
 */
#include "core/log/log.hpp"

#include <memory>
#include <utility>

#include "core/log/installed.hpp"

namespace pelorin::log {

namespace {

using InstalledSink = detail::Installed<Sink>;

}  // namespace

Sink set_sink(Sink sink, Level max_level) {
  std::shared_ptr<const Sink> previous = InstalledSink::instance().exchange(std::move(sink), [max_level](bool on) {
    // With no sink, -1 disables every level: error is 0, and 0 <= -1 is false.
    detail::max_level.store(on ? static_cast<int>(max_level) : -1, std::memory_order_relaxed);
  });
  return previous ? *previous : Sink{};
}

void set_max_level(Level max_level) {
  InstalledSink::instance().update([max_level](bool on) {
    // Without a sink the level stays -1; the next set_sink sets its own level.
    if (on) detail::max_level.store(static_cast<int>(max_level), std::memory_order_relaxed);
  });
}

void forget_sink_after_fork() noexcept {
  InstalledSink::instance().forget_after_fork(
      [](bool) { detail::max_level.store(-1, std::memory_order_relaxed); });
}

void write(Level level, std::string_view line, const Context& context) {
  if (!enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  // current() hands back a shared_ptr, so the sink stays alive while it runs even if another
  // thread replaces it.
  if (std::shared_ptr<const Sink> sink = InstalledSink::instance().current()) (*sink)(Record{level, line, now, context});
}

}  // namespace pelorin::log
