#pragma once
// How a connection guards itself against a peer that stops answering, and
// how a wss:// connection checks whom it talks to. Each bound is in seconds;
// an empty one is off. And how large a message it takes, and how many
// requests may await their answers on it at once, and what its log lines
// call it.

#include <cstddef>
#include <optional>
#include <string>

namespace pelorin::client {

inline constexpr std::size_t kDefaultMaxMessageSize = std::size_t{64} << 20;  // 64 MiB
inline constexpr double kDefaultCloseTimeout = 5.0;  // seconds

struct ConnectOptions {
  // Loading the CA certificates, TCP connection, TLS handshake and
  // WebSocket handshake together.
  std::optional<double> open_timeout;
  // A ping this often while the connection is open...
  std::optional<double> ping_interval;
  // ...and the connection ends when its pong is not back within this.
  std::optional<double> ping_timeout;
  // How long a close waits for the gateway's close frame before it closes
  // the socket.
  std::optional<double> close_timeout = kDefaultCloseTimeout;

  // wss:// only (ws:// ignores both). Off, the gateway's certificate and
  // host name go unchecked: anyone on the path can pose as the gateway.
  bool verify_certificate = true;
  // The PEM file of the CA certificates to trust; the system's store when
  // empty.
  std::optional<std::string> ca_file;

  // The largest message the gateway may send, in bytes; a larger one ends
  // the connection (close code 1009). What an answer costs in memory while
  // it is decoded is a multiple of its size, so this bounds that too.
  std::size_t max_message_size = kDefaultMaxMessageSize;

  // How many calls of the facade may await their answers at once (at least
  // 1): requests are still written in the order of the calls, each as soon
  // as fewer are outstanding (connect/call_order.hpp).
  std::size_t max_in_flight = 1;

  // How its log lines name the connection; its URL's host:port when empty.
  std::optional<std::string> name;
};

}  // namespace pelorin::client
