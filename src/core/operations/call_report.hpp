#pragma once
// What a call of the facade tells about itself, made in one place: the line
// of its request when it is queued, and the facts of its end (request id,
// operation, duration, outcome, connection) when it ends, logged at DEBUG
// with the connection's name:
//
//   request 3 to plant-a: query BasicSystemInfo
//   request 3 to plant-a: ok after 1.27 ms
//
// A call reads the clock only when somebody watches calls as it starts
// (calls_watched()): otherwise it reports nothing. Besides the log, an
// observer (core/log/observer.hpp) may watch calls: it gets each call's
// start and end as events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error/pelorin_error.hpp"
#include "core/log/log.hpp"
#include "core/log/observer.hpp"

namespace pelorin::operations {

// Whether calls started now are timed and reported at their end.
inline bool calls_watched() noexcept { return log::enabled(log::Level::debug) || log::observed(); }

// How a call ended, as its report says it: "ok", "cancelled", the kind of
// its failure ("graphql_error", "connection_closed", ... see
// failure_outcome), or "error" for a failure with no kind (out of memory).
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kCrashed = "error";
std::string_view failure_outcome(ErrorKind kind) noexcept;

// One call's end.
struct CallReport {
  std::shared_ptr<const log::Peer> peer;  // null without a connection
  std::string_view operation;             // the method's name
  std::optional<std::uint64_t> request_id;  // none when it never made its request
  std::chrono::steady_clock::duration duration;  // from its start to its end
  std::string_view outcome;
  const void* call_id = nullptr;  // as its start was reported with
  bool start_observed = false;    // its start went to the observer
};

// The line of a request queued: "request 3 to plant-a: query BasicSystemInfo".
// `document` is the GraphQL document it carries.
// Neither throws: a line that can't be made is lost, and the call goes on.
void report_request(const std::shared_ptr<const log::Peer>& peer, std::string_view operation,
                    std::uint64_t request_id, std::string_view document) noexcept;

// The start of a call, to the observer: `call_id` names the call until its
// end. Neither throws.
void report_call_start(const std::shared_ptr<const log::Peer>& peer, std::string_view operation,
                       const void* call_id) noexcept;

// The end of a call.
void report_call_end(const CallReport& report) noexcept;

}  // namespace pelorin::operations
