#pragma once
// handle_message: what the receiver loop does with one read of the
// connection. Routes an answer to the request that waits for it; fails
// (which ends the connection) on a read error, an undecodable message or an
// answer for an identifier that is not pending. An answer for a request
// whose caller stopped waiting is dropped and the connection goes on.

#include <memory>
#include <string>

#include "core/client/client.hpp"
#include "core/error/client_error.hpp"
#include "core/client/pending_requests.hpp"
#include "core/log/log.hpp"
#include "core/protocol/websocket_message.hpp"
#include "core/result.hpp"

namespace pelorin::client {

// A received message, or the WebSocket client's description of a read error.
using ReadItem = Result<protocol::WebSocketMessage, std::string>;

// `sender` is the receiver loop's producer handle of the outgoing queue,
// passed through unused: the gateway never asks the client to answer
// anything (Beast answers pings itself), but the receiver loop keeps a
// producer handle all the same, which keeps the outgoing queue open for as
// long as the receiver loop runs.
// `peer` names the connection in its log lines.
Status<Error> handle_message(ReadItem msg, const OutgoingSender& sender, PendingRequests& operations,
                             const std::shared_ptr<const log::Peer>& peer);

}  // namespace pelorin::client
