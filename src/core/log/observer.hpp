#pragma once
// The events that metrics and traces are made of: each call's start and
// end, each connection's opening and end. Nothing is observed unless an
// observer is installed (the Python module installs one only when the
// application has set up OpenTelemetry); `observed` is one relaxed atomic
// load, so that the call path pays nothing more when nobody observes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/log/log.hpp"

namespace pelorin::log {

struct Event {
  enum class Kind { call_started, call_ended, connection_opened, connection_ended };

  Kind kind;
  std::chrono::system_clock::time_point time;  // when it happened
  std::shared_ptr<const Peer> peer;
  // A call's events: the call, its request id, duration and outcome on its
  // end; `counted` on its end when its start was observed too.
  std::optional<CallFacts> call;
  const void* call_id = nullptr;  // the same for a call's start and end
  bool counted = false;
  // A connection's end: how it ended ("closed", "dropped", "gateway_closed",
  // "failed"); static.
  std::string_view reason;
};

// Receives every event, on whatever thread it happens, possibly several at
// once: it must be thread-safe and must not block.
using Observer = std::function<void(const Event&)>;

namespace detail {
inline std::atomic<bool> observed{false};
}  // namespace detail

inline bool observed() noexcept { return detail::observed.load(std::memory_order_relaxed); }

// Installs `observer`; an empty one removes it.
void set_observer(Observer observer);

// Hands `event` to the observer, if one is installed. Never throws: an event
// that can't be handed on is lost.
void observe(const Event& event) noexcept;

// In a child process just forked: forgets the observer, leaked.
void forget_observer_after_fork() noexcept;

}  // namespace pelorin::log
