// The keep-alive of a gateway connection: pings, and the end of a
// connection whose pong is late.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/client/connection/keep_alive.hpp"

namespace pelorin::client::conn {

namespace {

using Clock = std::chrono::steady_clock;

// The pong is due `timeout` after the ping went out. Beast sends a ping only
// between messages, so one asked for while a request is being written waits
// behind it, and a gateway that stopped reading leaves it there for ever:
// the wait starts when the ping is asked for, and while the ping waits it
// starts again whenever the write ahead of it makes progress (the socket
// takes bytes). A request going out slowly keeps the connection; one that
// has moved nothing for `timeout` ends it, as a missing pong does.
void await_pong(std::shared_ptr<Connection> connection, std::shared_ptr<const KeepAliveSettings> settings,
                Clock::time_point due) {
  connection->pong_timer.expires_at(due);
  connection->pong_timer.async_wait([connection, settings](error_code wait_ec) mutable {
    // A pong cancels the wait; the next ping follows once this one is out.
    if (connection->pong_received) {
      connection->awaiting_pong = false;
      if (connection->ping_in_flight) return;  // its completion goes on
      return keep_alive(std::move(connection), std::move(settings));
    }
    // Cancelled: the ping failed (the receiver loop sees the end) or the
    // keep-alive ended.
    if (wait_ec || connection->keep_alive_stopped || connection->over()) return;
    const Clock::time_point since = connection->ping_in_flight ? connection->ws.socket().last_sent()
                                                               : connection->ping_sent;
    const Clock::time_point later = since + duration_of(*settings->timeout);
    if (later > Clock::now()) return await_pong(std::move(connection), std::move(settings), later);
    std::string reason = "keep-alive timeout: no pong within " + seconds_text(*settings->timeout) + " s";
    // Closes the socket, whatever is still being written: nothing waits
    // behind the stalled write.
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
    connection->ping_in_flight = true;
    connection->awaiting_pong = settings->timeout.has_value();
    if (connection->awaiting_pong) await_pong(connection, settings, Clock::now() + duration_of(*settings->timeout));
    auto& ws = connection->ws;
    ws.async_ping([connection = std::move(connection), settings = std::move(settings)](error_code ping_ec) mutable {
      connection->ping_in_flight = false;
      if (ping_ec) {
        connection->pong_timer.cancel();  // the receiver loop sees the end
        return;
      }
      connection->ping_sent = Clock::now();
      if (connection->keep_alive_stopped || connection->over()) return;
      // Without a timeout, or with the pong back already, the next ping
      // follows; otherwise the pong's wait goes on.
      if (!connection->awaiting_pong) keep_alive(std::move(connection), std::move(settings));
    });
  });
}

}  // namespace pelorin::client::conn
