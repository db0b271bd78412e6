#pragma once
// The logging facade. Nothing is printed unless a sink is installed (the
// Python module installs none); `enabled` is one relaxed atomic load, so a
// call site can skip building its line when nobody listens:
//
//   if (log::enabled(log::Level::trace)) log::write(log::Level::trace, build_line());

#include <atomic>
#include <functional>
#include <string_view>

namespace pelorin::log {

enum class Level : int { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

// Receives every line at or below the installed level. Called on whatever
// thread logs, possibly several at once: it must be thread-safe.
using Sink = std::function<void(Level, std::string_view)>;

namespace detail {
// The most verbose level that reaches a sink, or -1 when there is none.
inline std::atomic<int> max_level{-1};
}  // namespace detail

inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Installs `sink` for lines up to `max_level`; an empty sink removes it.
// Returns the sink that was installed before.
Sink set_sink(Sink sink, Level max_level = Level::trace);

// Changes the most verbose level that reaches the installed sink, if any.
void set_max_level(Level max_level);

// Hands one line to the sink, if one is installed for `level`.
void write(Level level, std::string_view line);

// In a child process just forked: forgets the sink, leaked (it may refer to
// what the parent's threads own); its lock is held across fork().
void forget_sink_after_fork() noexcept;

}  // namespace pelorin::log
