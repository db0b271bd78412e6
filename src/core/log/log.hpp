#pragma once
// The logging facade. Nothing is printed unless a sink is installed (the
// Python module installs none); `enabled` is one relaxed atomic load, so a
// call site can skip building its line when nobody listens:
//
//   if (log::enabled(log::Level::trace)) log::write(log::Level::trace, build_line(), {"send", peer});
//
// A line may say what it is about (Context): the connection, and the call on
// it; the sink gets that next to the text, with the time the line was
// written, which is when its event happened.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelorin::log {

enum class Level : int { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

// A connection as its lines name it: by the host and port of its URL, or by
// the name the application gave it.
struct Peer {
  std::string host;  // as the URL writes it, without IPv6 brackets
  std::uint16_t port = 0;
  std::optional<std::string> name;
  std::string label;  // the name if given, else "host:port" ("[::1]:8080")
};

// The facts of one call that its lines carry.
struct CallFacts {
  std::optional<std::uint64_t> request_id;  // none before its request was made
  std::string_view operation;               // the method's name; static
  std::optional<double> duration_ms;        // on the line of its end
  std::string_view outcome;                 // on the line of its end; static
};

// What a line is about. `where` names the module's part that wrote it: the
// operation for a call's lines, else "connect", "end", "send", "receive"...;
// static.
struct Context {
  Context() = default;
  Context(std::string_view where, std::shared_ptr<const Peer> peer = nullptr,
          std::optional<CallFacts> call = std::nullopt)
      : where(where), peer(std::move(peer)), call(std::move(call)) {}

  std::string_view where;
  std::shared_ptr<const Peer> peer;
  std::optional<CallFacts> call;
};

struct Record {
  Level level;
  std::string_view text;
  std::chrono::system_clock::time_point time;
  const Context& context;
};

// Receives every line at or below the installed level. Called on whatever
// thread logs, possibly several at once: it must be thread-safe.
using Sink = std::function<void(const Record&)>;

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

// Hands one line to the sink, if one is installed for `level`, stamped with
// the time now.
void write(Level level, std::string_view line, const Context& context = {});

// In a child process just forked: forgets the sink, leaked (it may refer to
// what the parent's threads own); its lock is held across fork().
void forget_sink_after_fork() noexcept;

}  // namespace pelorin::log
