// The keep-alive of a gateway connection: pings, and the end of a
// connection whose pong is late.

#include <memory>
#include <string>
#include <utility>

#include "core/client/connection/keep_alive.hpp"

namespace pelorin::client::conn {

namespace {

void await_pong(std::shared_ptr<Connection> connection, std::shared_ptr<const KeepAliveSettings> settings) {
  connection->pong_timer.expires_after(duration_of(*settings->timeout));
  connection->pong_timer.async_wait([connection, settings](error_code) mutable {
    // A pong cancels the wait; so does the end of the keep-alive.
    if (connection->pong_received) return keep_alive(std::move(connection), std::move(settings));
    if (connection->keep_alive_stopped || connection->over()) return;
    std::string reason = "keep-alive timeout: no pong within " + seconds_text(*settings->timeout) + " s";
    connection->end(std::move(reason), How::close_now);
  });
}

}  // namespace

void keep_alive(std::shared_ptr<Connection> connection, std::shared_ptr<const KeepAliveSettings> settings) {
  if (connection->keep_alive_stopped) return;
  connection->keep_alive_timer.expires_after(duration_of(settings->interval));
  connection->keep_alive_timer.async_wait([connection, settings](error_code wait_ec) mutable {
    if (wait_ec || connection->keep_alive_stopped || connection->over()) return;
    connection->pong_received = false;
    auto& ws = connection->ws;
    ws.async_ping([connection = std::move(connection), settings = std::move(settings)](error_code ping_ec) mutable {
      // A failed ping: the receiver loop sees the end.
      if (ping_ec || connection->keep_alive_stopped || connection->over()) return;
      if (!settings->timeout || connection->pong_received) return keep_alive(std::move(connection), std::move(settings));
      await_pong(std::move(connection), std::move(settings));
    });
  });
}

}  // namespace pelorin::client::conn
