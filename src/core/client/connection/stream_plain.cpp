// The ws:// stream: Beast's WebSocket over the Socket, and the Socket's own
// teardown.

#include <memory>
#include <utility>

#include "core/client/connection/stream.hpp"
#include "core/client/connection/stream_half.hpp"

namespace pelorin::client::conn {

void teardown(beast::role_type, Socket& socket, error_code& ec) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ec);
}

WsStream::WsStream(Socket socket) : half_(std::make_unique<StreamHalf<Socket>>(std::move(socket))) {}

}  // namespace pelorin::client::conn
