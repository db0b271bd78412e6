#pragma once
// The client contexts of wss:// connections, made and cached off the
// runtime's threads. Reading a CA file may block without end (a FIFO, a hung
// network mount blocks stat() and open() themselves), and the system's
// store takes tens of milliseconds: each load runs on a loader thread of its
// own, which a connection waits for only until its open deadline, and which
// may be left behind. A load that never ends so holds up only the
// connections that want the same file.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/client/connect_options.hpp"
#include "core/client/tls_loading.hpp"
#include "core/result.hpp"

namespace pelorin::client::tls {

// The client context for `options`: TLS 1.2 or newer, and unless
// verification is off, the gateway's certificate chain checked against the
// CA file or the system's store. Otherwise the failure, as the text after
// "Communication error: ".
//
// Connections with the same options share a context, and connections that
// wait for the same load share it: the system's store is loaded once per
// process; a CA file is looked at (stat) on every call and read again once
// it has changed. nullopt when `deadline` passes first; a cancelled caller
// throws operation_aborted at once. The load goes on without it.
boost::asio::awaitable<std::optional<Result<ContextPtr, std::string>>> client_context(
    const ConnectOptions& options, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace pelorin::client::tls
