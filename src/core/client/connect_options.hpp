#pragma once
// How a connection guards itself against a peer that stops answering. Each
// bound is in seconds; an empty one is off.

#include <optional>

namespace pelorin::client {

struct ConnectOptions {
  // TCP connection and WebSocket handshake together.
  std::optional<double> open_timeout;
  // A ping this often while the connection is open...
  std::optional<double> ping_interval;
  // ...and the connection ends when its pong is not back within this.
  std::optional<double> ping_timeout;
};

}  // namespace pelorin::client
