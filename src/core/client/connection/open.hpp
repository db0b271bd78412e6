#pragma once
// Opening a gateway connection: the URL's target, the TLS context, resolving,
// connecting, and the TLS and WebSocket handshakes, within the open timeout.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/client/connect_options.hpp"
#include "core/client/connection/connection.hpp"
#include "core/client/connection/open_failure.hpp"
#include "core/client/connection_end.hpp"
#include "core/result.hpp"

namespace pelorin::client::conn {

// Loads the TLS context (wss://), resolves, connects and shakes hands within
// `open_timeout`; what failed otherwise. Runs on the connection's strand,
// where the deadline closes what the attempt waits on.
asio::awaitable<std::optional<Result<std::shared_ptr<Connection>, OpenFailure>>> open_connection(
    Strand strand, std::string url, ConnectOptions options, std::shared_ptr<ConnectionEnd> end);

}  // namespace pelorin::client::conn
