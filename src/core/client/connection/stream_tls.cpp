// The wss:// stream: Beast's WebSocket over the TlsSocket (tls_socket.hpp)
// over the Socket, and the TLS teardown.

#include <memory>
#include <utility>

#include <boost/asio/compose.hpp>
#include <openssl/ssl.h>

#include "core/client/connection/stream.hpp"
#include "core/client/connection/stream_half.hpp"

namespace pelorin::client::conn {

// Sends our close_notify and then closes TCP as the Socket's teardown does,
// without waiting for the gateway's close_notify (Beast's own waits): the
// WebSocket closing handshake inside TLS has already ended the data, and a
// gateway that keeps TCP open must not hold the connection here either.
template <class TeardownHandler>
void async_teardown(beast::role_type role, TlsSocket& stream, TeardownHandler&& handler) {
  // Taken as received, the gateway's close_notify is not read: the shutdown
  // writes ours and completes.
  SSL* session = stream.native_handle();
  SSL_set_shutdown(session, SSL_get_shutdown(session) | SSL_RECEIVED_SHUTDOWN);
  asio::async_compose<TeardownHandler, void(error_code)>(
      [&stream, role, notified = false](auto& self, error_code = {}) mutable {
        if (!notified) {
          notified = true;
          stream.async_shutdown(std::move(self));
          return;
        }
        error_code ec;
        teardown(role, stream.next_layer(), ec);
        self.complete(ec);
      },
      handler, stream);
}

WsStream::WsStream(Socket socket, ssl::context& context)
    : half_(std::make_unique<StreamHalf<TlsSocket>>(std::move(socket), context)) {}

}  // namespace pelorin::client::conn
