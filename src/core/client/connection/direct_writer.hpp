#pragma once
// A caller's own write of its request. When a ws:// connection is idle
// (nothing queued, the sender loop waiting, nobody writing), the caller
// frames its request and writes it to the socket from its own thread,
// without a trip through the connection's thread: mostly the whole frame
// goes at once. What the socket does not take at once is written by the
// connection's thread before anything else; a failed write ends the
// connection there, as a failed write of the sender loop does.

#include <memory>

#include "core/client/connection/connection.hpp"
#include "core/protocol/client_frame.hpp"
#include "core/protocol/websocket_message.hpp"

namespace pelorin::client::conn {

class DirectWriter {
 public:
  explicit DirectWriter(const std::shared_ptr<Connection>& connection);

  // Writes `message` now, or returns false and leaves it as it was (the
  // gate is held, or the connection is ending): it is then queued. Called by
  // the client's one user, while its queue is idle.
  bool try_write(protocol::WebSocketMessage& message);

 private:
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<WriteGate> gate_;
  std::shared_ptr<ConnectionEnd> end_record_;
  std::shared_ptr<const log::Peer> peer_;
  std::shared_ptr<const TokenRedactor> redactor_;
  Strand strand_;
  protocol::MaskKeys masks_;
};

}  // namespace pelorin::client::conn
