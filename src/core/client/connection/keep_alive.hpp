#pragma once
// The keep-alive of a gateway connection.

#include <memory>
#include <optional>

#include "core/client/connection/connection.hpp"

namespace pelorin::client::conn {

// The keep-alive's bounds.
struct KeepAliveSettings {
  double interval;
  std::optional<double> timeout;
};

// Pings the gateway every `interval` and, with a `timeout`, ends the
// connection when the pong is not back in time: a gateway whose process
// stopped or whose network went away answers nothing, and one that stopped
// reading never even gets the ping (it waits behind a stalled write);
// without this the waiting calls would wait for ever. Plain handlers on the connection's
// strand rather than a task: between pings a connection keeps only its two
// timers. stop_keep_alive() ends the chain (the pending wait completes
// aborted and lets go of the connection).
void keep_alive(std::shared_ptr<Connection> connection, std::shared_ptr<const KeepAliveSettings> settings);

}  // namespace pelorin::client::conn
