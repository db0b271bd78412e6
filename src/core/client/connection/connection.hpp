#pragma once
// The connection the loops share: its stream, what they know of its end,
// and the one way it ends (Connection::end), whatever ends it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "core/client/connection/stream.hpp"
#include "core/client/connect_options.hpp"
#include "core/client/connection_end.hpp"
#include "core/client/token_redactor.hpp"
#include "core/log/log.hpp"
#include "core/log/observer.hpp"

namespace pelorin::client::conn {

using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         Strand>;

// How a connection ends (see Connection::end).
enum class How {
  // We give up on it (the keep-alive went unanswered, a write failed):
  // nothing more is written or read, and the socket closes at once.
  close_now,
  // The application closes it: nothing more is written, the sender loop
  // wakes so that what is queued is dropped and every waiting request fails
  // now rather than after the closing handshake, which close_gracefully then
  // runs; or the socket closes at once when the connection was over already.
  closing_handshake,
  // The receiver loop saw the end (the gateway's close frame, a failed read,
  // a message it could not handle) or an end on our side: the socket is
  // left to the loops and goes with the connection.
  leave_socket,
  // The client was dropped: the socket closes at once, and nothing, Beast
  // included, sends a close frame; the loops, cancelled, unwind.
  dropped,
};

// The stream the loops share, with what they know of its end. Beast allows
// one read, one write and one ping in progress at once; every loop runs on
// the stream's strand, and so does everything below but `end_record`.
struct Connection {
  Connection(Socket socket, std::shared_ptr<ConnectionEnd> end_record);
  Connection(Socket socket, std::shared_ptr<asio::ssl::context> tls_context, std::shared_ptr<ConnectionEnd> end_record);

  // Ends the connection as `how` says, for `reason` when there is one: the
  // first reason recorded stays (whichever end came first), and the
  // keep-alive stops. With closing_handshake, returns whether the handshake
  // is still to run (the connection was open and had not ended); false
  // otherwise. `close_code` is the gateway's, when its close frame ended it.
  bool end(std::optional<std::string> reason, How how, std::optional<std::uint16_t> close_code = std::nullopt);

  // The keep-alive's pending wait completes at once and its chain ends (and
  // lets go of the connection, whose socket closes once nothing holds it).
  void stop_keep_alive();

  bool over() const { return closing || end_record->ended(); }

  void close_socket();

  // Logs the end once it is known (see Connection::end): INFO for an end
  // that is part of normal use, WARNING for one that is not.
  void log_end(const std::string& reason, How how, std::optional<std::uint16_t> close_code) const;

  std::shared_ptr<asio::ssl::context> tls_context;  // wss:// only; outlives the stream
  WsStream ws;
  // ws:// only: who writes to the socket (write_gate.hpp). Over wss://,
  // Beast writes every message, one at a time.
  std::shared_ptr<WriteGate> gate;
  std::shared_ptr<ConnectionEnd> end_record;
  // How its log lines name it and what they say it is (log::Peer): set
  // before it connects.
  std::shared_ptr<const log::Peer> peer;
  std::string address;  // the address connected to, "127.0.0.1:8080"
  // Keeps the token out of this connection's log lines; set once it is built.
  std::shared_ptr<const TokenRedactor> redactor;
  // Set when close() begins or the keep-alive gives up: the sender loop
  // stops, and the receiver loop takes what a read then gives as the end.
  bool closing = false;
  // Its opening went to the observer and its end has not yet: its end will.
  bool observed_open = false;
  std::function<void()> wake_sender;  // wakes the sender loop's wait for the next message
  Timer keep_alive_timer;             // until the next ping
  Timer pong_timer;                   // until the pong is late; a pong cancels it
  bool pong_received = false;
  bool ping_in_flight = false;  // asked for, not written yet (it may wait behind a request)
  bool awaiting_pong = false;   // the pong timer runs for the current ping
  std::chrono::steady_clock::time_point ping_sent;  // when the current ping was written
  bool keep_alive_stopped = false;
  // How long close_gracefully() waits for the gateway's close frame; none:
  // as long as it takes.
  std::optional<double> close_timeout = kDefaultCloseTimeout;
};

// The application's close, on the connection's strand: see
// ConnectionHandle::close().
asio::awaitable<void> close_gracefully(std::shared_ptr<Connection> connection);

// Cancellation (of the building caller or of a loop) unwinds the coroutine.
inline void throw_if_aborted(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// A bound in seconds as the texts show it: "0.2", "10".
inline std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

inline std::chrono::steady_clock::duration duration_of(double seconds) {
  // Far beyond any real bound, and still inside the clock's range.
  constexpr double kLongest = 1e9;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongest)));
}

// A line about the connection of the module's own words, its name and
// outside content, which alone is redacted: "Sending message to
// 127.0.0.1:8080: {...}".
inline void log_traffic(const std::shared_ptr<const log::Peer>& peer, std::string_view where, std::string_view own,
                        const TokenRedactor& redactor, std::string content) {
  log::write(log::Level::trace, std::string(own) + peer->label + ": " + redactor.apply(std::move(content)),
             {where, peer});
}
inline void log_traffic(const Connection& connection, std::string_view where, std::string_view own,
                        const TokenRedactor& redactor, std::string content) {
  log_traffic(connection.peer, where, own, redactor, std::move(content));
}

}  // namespace pelorin::client::conn
