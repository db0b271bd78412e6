/*
 * Turns a call's request, start and end into debug log lines and observer events. Each function
 * first checks log::enabled and log::observed, so it returns at once when nobody listens. All of
 * them are noexcept: text is built inside try blocks, and a line that runs out of memory is
 * dropped while the call continues. failure_outcome maps an error kind to the outcome word its end
 * reports.
 */
#include "core/operations/call_report.hpp"

#include <cstdio>
#include <string>

#include "core/graphql/operation_label.hpp"

namespace pelorin::operations {

namespace {

// "request 3 to plant-a", or "query_system_info on plant-a" for a call
// that never made its request.
std::string call_text(const log::Peer* peer, std::string_view operation, std::optional<std::uint64_t> request_id) {
  // A null peer still yields a readable line: "request 3 to no connection".
  const std::string label = peer ? peer->label : std::string("no connection");
  if (request_id) return "request " + std::to_string(*request_id) + " to " + label;
  return std::string(operation) + " on " + label;
}

}  // namespace

std::string_view failure_outcome(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::connection_closed:
      return "connection_closed";
    case ErrorKind::gateway:
      return "gateway_error";
    case ErrorKind::graphql:
      return "graphql_error";
    case ErrorKind::protocol:
      return "protocol_error";
    case ErrorKind::connect:
    case ErrorKind::invalid_url:
    case ErrorKind::open_timeout:
    case ErrorKind::other:
      // Kinds with no word of their own share kCrashed.
      break;
  }
  return kCrashed;
}

void report_request(const std::shared_ptr<const log::Peer>& peer, std::string_view operation,
                    std::uint64_t request_id, std::string_view document) noexcept {
  if (!log::enabled(log::Level::debug)) return;
  try {
    // The module's own words and operation: nothing to redact.
    log::write(log::Level::debug,
               call_text(peer.get(), operation, request_id) + ": " + graphql::operation_label(document),
               {operation, peer, log::CallFacts{request_id, operation, {}, {}}});
  } catch (...) {
    // Out of memory: the line is lost, the call goes on.
  }
}

void report_call_start(const std::shared_ptr<const log::Peer>& peer, std::string_view operation,
                       const void* call_id) noexcept {
  if (!log::observed()) return;
  // A start event has no request id yet, and `counted` stays false; only the end event sets it.
  log::observe({log::Event::Kind::call_started, std::chrono::system_clock::now(), peer,
                log::CallFacts{std::nullopt, operation, {}, {}}, call_id, false, {}});
}

void report_call_end(const CallReport& report) noexcept {
  const bool logged = log::enabled(log::Level::debug);
  if (!logged && !log::observed()) return;
  // Fractional milliseconds: a duration of 1500 microseconds becomes 1.5.
  const double milliseconds = std::chrono::duration<double, std::milli>(report.duration).count();
  const log::CallFacts facts{report.request_id, report.operation, milliseconds, report.outcome};
  // Checked on its own, so events still reach an observer when debug logging is off.
  if (log::observed()) {
    log::observe({log::Event::Kind::call_ended, std::chrono::system_clock::now(), report.peer, facts,
                  report.call_id, report.start_observed, {}});
  }
  if (!logged) return;
  try {
    char duration[32];
    // Two decimals: 1.23456 ms is written as "1.23".
    std::snprintf(duration, sizeof duration, "%.2f", milliseconds);
    std::string text = call_text(report.peer.get(), report.operation, report.request_id) + ": " +
                       std::string(report.outcome) + " after " + duration + " ms";
    // A call that ended before it had a request id is named by its operation, and this tail says
    // so.
    if (!report.request_id) text += ", before its request";
    log::write(log::Level::debug, text, {report.operation, report.peer, facts});
  } catch (...) {
    // Out of memory: the line is lost, and the call ends as it would.
  }
}

}  // namespace pelorin::operations
