// How a connection ends: Connection::end, whatever ends it, and the closing
// handshake of the application's close.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/client/connection/connection.hpp"

namespace pelorin::client::conn {

Connection::Connection(Socket socket, std::shared_ptr<ConnectionEnd> end_record)
    : ws(std::move(socket)),
      gate(std::make_shared<WriteGate>(ws.get_executor())),
      end_record(std::move(end_record)),
      keep_alive_timer(ws.get_executor()),
      pong_timer(ws.get_executor()) {
  ws.socket().attach_gate(gate);
}

Connection::Connection(Socket socket, std::shared_ptr<asio::ssl::context> tls_context,
                       std::shared_ptr<ConnectionEnd> end_record)
    : tls_context(std::move(tls_context)),
      ws(std::move(socket), *this->tls_context),
      end_record(std::move(end_record)),
      keep_alive_timer(ws.get_executor()),
      pong_timer(ws.get_executor()) {}

bool Connection::end(std::optional<std::string> reason, How how, std::optional<std::uint16_t> close_code) {
  // Copied only when somebody listens (at WARNING at least: an unexpected
  // end logs there); the record takes the reason itself.
  // Nothing the application asks for goes out any more, from any thread.
  if (gate) gate->stop_requests();
  std::optional<std::string> logged;
  if (reason && log::enabled(log::Level::warn)) logged = *reason;
  if (!reason && how == How::dropped && log::enabled(log::Level::info)) logged = "the client was dropped";
  const bool ended_before = reason ? !end_record->set(std::move(*reason), close_code) : end_record->ended();
  if (logged && !ended_before) log_end(*logged, how, close_code);
  if (observed_open) {
    observed_open = false;
    std::string_view observed_reason = how == How::closing_handshake ? "closed"
                                       : how == How::dropped         ? "dropped"
                                       : close_code                  ? "gateway_closed"
                                                                     : "failed";
    log::observe({log::Event::Kind::connection_ended, std::chrono::system_clock::now(), peer, std::nullopt, nullptr,
                  false, observed_reason});
  }
  if (how == How::close_now || how == How::closing_handshake) closing = true;
  stop_keep_alive();
  switch (how) {
    case How::close_now:
    case How::dropped:
      close_socket();
      return false;
    case How::closing_handshake:
      if (wake_sender) wake_sender();
      if (ended_before || !ws.is_open()) {
        close_socket();  // nothing to say to a connection that is over
        return false;
      }
      return true;
    case How::leave_socket:
      return false;
  }
  return false;
}

void Connection::log_end(const std::string& reason, How how, std::optional<std::uint16_t> close_code) const {
  // The application's own close and drop, and a gateway's normal close
  // (1000 normal closure, 1001 going away), are part of normal use.
  const bool expected = how == How::closing_handshake || how == How::dropped ||
                        (close_code && (*close_code == 1000 || *close_code == 1001));
  const log::Level level = expected ? log::Level::info : log::Level::warn;
  if (!log::enabled(level)) return;
  log::write(level, "connection to " + peer->label + " ended: " + (redactor ? redactor->apply(reason) : reason),
             {"end", peer});
}

void Connection::stop_keep_alive() {
  keep_alive_stopped = true;
  keep_alive_timer.cancel();
  pong_timer.cancel();
}

void Connection::close_socket() {
  error_code ignored;
  ws.socket().close(ignored);
}

asio::awaitable<void> close_gracefully(std::shared_ptr<Connection> connection) {
  if (connection->closing) co_return;  // a close, or the keep-alive's end, is under way
  if (!connection->end("the connection was closed by the application", How::closing_handshake)) co_return;

  Timer deadline(connection->ws.get_executor());
  if (connection->close_timeout) {
    deadline.expires_after(std::chrono::duration_cast<Timer::duration>(
        std::chrono::duration<double>(*connection->close_timeout)));
    deadline.async_wait([weak_connection = std::weak_ptr<Connection>(connection)](error_code ec) {
      if (ec) return;
      if (auto connection = weak_connection.lock()) connection->close_socket();
    });
  }
  // Sends the close frame and reads until the gateway's comes back (then,
  // over TLS, sends close_notify).
  auto [ec] = co_await connection->ws.async_close(websocket::close_code::normal);
  (void)ec;  // the socket goes either way
  deadline.cancel();
  connection->close_socket();
}

}  // namespace pelorin::client::conn
