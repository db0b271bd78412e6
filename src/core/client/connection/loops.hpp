#pragma once
// The two loops of a gateway connection, both on its strand: the sender
// writes the queued requests, the receiver reads and handles what the
// gateway sends; either ends the connection when its side fails.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/client/client.hpp"
#include "core/client/connection/connection.hpp"
#include "core/client/pending_requests.hpp"
#include "core/client/token_redactor.hpp"
#include "core/protocol/websocket_message.hpp"
#include "core/sync/bounded_queue.hpp"
#include "core/sync/shutdown_signal.hpp"

namespace pelorin::client::conn {

using OutgoingReceiver = sync::QueueReceiver<protocol::WebSocketMessage>;

// A message as one trace line shows it (see loops.cpp).
std::string traffic_text(const protocol::WebSocketMessage& message);

// Writes the queued messages until the connection or the queue ends (see
// loops.cpp).
asio::awaitable<void> sender_loop(OutgoingReceiver message_stream, std::shared_ptr<Connection> connection,
                                  std::shared_ptr<PendingRequests> operations, sync::ShutdownReceiver shutdown,
                                  std::shared_ptr<const TokenRedactor> redactor);

// Reads and handles what the gateway sends until the connection ends (see
// loops.cpp).
asio::awaitable<void> receiver_loop(std::shared_ptr<Connection> connection, OutgoingSender sender,
                                    std::shared_ptr<PendingRequests> operations, sync::ShutdownSender shutdown,
                                    std::shared_ptr<const TokenRedactor> redactor);

}  // namespace pelorin::client::conn
