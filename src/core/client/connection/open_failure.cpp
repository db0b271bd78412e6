/*
 * Builds every OpenFailure through failure_of, which pairs the error text with a ConnectFailure
 * whose what names the kind of failure. Each named constructor then sets only the extra detail its
 * kind carries: tls the network flag, io the OS error number and the network flag, http_refused
 * the status.
 */
#include "core/client/connection/open_failure.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "core/client/connection/connection.hpp"

namespace pelorin::client::conn {

namespace {

using What = ConnectFailure::What;

// The OS error number of an error that is one; a resolver's (netdb,
// addrinfo) or a stream's (end of file) codes are not.
std::optional<int> os_errno_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return ec.value();
  }
  return std::nullopt;
}

OpenFailure failure_of(std::string text, What what) {
  // The ConnectFailure starts value-initialized, so any field a constructor below does not set
  // keeps its default.
  OpenFailure failure{std::move(text), {}};
  failure.failure.what = what;
  return failure;
}

}  // namespace

OpenFailure OpenFailure::url(std::string text) { return failure_of(std::move(text), What::url); }

OpenFailure OpenFailure::timeout(double seconds) {
  return failure_of("open timeout: the connection was not opened within " + seconds_text(seconds) + " s",
                    What::timeout);
}

OpenFailure OpenFailure::tls(std::string text, bool network) {
  OpenFailure failure = failure_of(std::move(text), What::tls);
  failure.failure.network = network;
  return failure;
}

OpenFailure OpenFailure::io(const boost::system::error_code& ec) {
  OpenFailure failure = failure_of("IO error: " + ec.message(), What::io);
  failure.failure.os_errno = os_errno_of(ec);
  // Every IO failure counts as the network's, while tls leaves that choice to its caller.
  failure.failure.network = true;
  return failure;
}

OpenFailure OpenFailure::http_refused(unsigned status, std::string_view reason) {
  std::string text = "HTTP error: " + std::to_string(status) + " ";
  text += reason;
  OpenFailure failure = failure_of(std::move(text), What::http_refused);
  // The status is kept as a number beside the text: 404 with reason "Not Found" gives "HTTP error:
  // 404 Not Found" and http_status 404.
  failure.failure.http_status = static_cast<std::uint16_t>(status);
  return failure;
}

OpenFailure OpenFailure::protocol(const boost::system::error_code& ec) {
  // Sets neither os_errno nor network, unlike io: the peer answered, but not as the protocol asks.
  return failure_of("WebSocket protocol error: " + ec.message(), What::protocol);
}

}  // namespace pelorin::client::conn
