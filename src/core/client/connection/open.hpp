#pragma once
// Opening a gateway connection: the URL's target, the TLS context, resolving,
// connecting, and the TLS and WebSocket handshakes, within the open timeout.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/client/connect_options.hpp"
#include "core/client/connection/connection.hpp"
#include "core/client/connection_end.hpp"
#include "core/result.hpp"

namespace pelorin::client::conn {

// Why opening failed: the text after "Communication error: ", and whether
// the network failed it (the name did not resolve, TCP did not connect, the
// socket failed, or the peer closed the connection during the TLS or
// WebSocket handshake), which may pass, unlike a failure of the URL, of TLS
// or of the answer to the handshake.
struct OpenFailure {
  OpenFailure(std::string text, bool network = false) : text(std::move(text)), network(network) {}
  std::string text;
  bool network;
};

// Loads the TLS context (wss://), resolves, connects and shakes hands within
// `open_timeout`; the description of the failure otherwise. Runs on the
// connection's strand, where the deadline closes what the attempt waits on.
asio::awaitable<std::optional<Result<std::shared_ptr<Connection>, OpenFailure>>> open_connection(
    Strand strand, std::string url, ConnectOptions options, std::shared_ptr<ConnectionEnd> end);

}  // namespace pelorin::client::conn
