#pragma once
// A scripted WebSocket server for tests: Beast, on 127.0.0.1 with a port
// the system picks, run by its own thread and io_context. Tests drive it
// from their own thread with blocking calls that time out instead of
// hanging.
//
//   test::WsServer server;                       // listening at once
//   ... start the client on server.url("/gateway") ...
//   auto peer = server.accept();                 // next connection (handshake done)
//   auto request = peer->read_json();            // what the client sent
//   peer->send_text(R"({"type":"graphql_response","request_id":0,"error":"no"})");
//   peer->close("bye");  or  peer->drop();       // close frame / TCP end without one
//   EXPECT_TRUE(peer->wait_ended());             // the client's side has ended
//   EXPECT_FALSE(peer->close_frame_received());
//
// Handshake behaviour for the connections accepted from then on is set with
// set_handshake(): answer it (default), never answer it, answer with an
// HTTP status (e.g. 401), or answer 101 without a valid accept key.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace pelorin::test {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kWait = 10s;

enum class Handshake { accept, never_answer, http_status, bad_accept_key };

class WsPeer {
 public:
  struct Impl;
  explicit WsPeer(std::shared_ptr<Impl> impl);
  ~WsPeer();

  // The handshake request's headers, in order (name, value), and its target.
  std::vector<std::pair<std::string, std::string>> handshake_headers() const;
  std::string handshake_target() const;
  // The client's port (our peer's): tells connections apart, finds its socket.
  std::uint16_t client_port() const;

  // Next text message from the client; nullopt when the connection ended or
  // nothing came within `timeout`.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = kWait);
  // read_text parsed as JSON; null on timeout/end (and a test failure).
  boost::json::value read_json(std::chrono::milliseconds timeout = kWait);
  // True when no message arrives within `period`.
  bool quiet_for(std::chrono::milliseconds period);

  // Writes are queued and done in order on the server's thread.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_ping(std::string payload);
  // Sends a close frame (a close code 1000 with `reason`, or no code and no
  // reason) and keeps reading.
  void close(std::optional<std::string> reason);
  // Ends the TCP connection without a close frame.
  void drop();

  // A pong with this payload arrived.
  bool wait_pong(std::string_view payload, std::chrono::milliseconds timeout = kWait);
  // The client's side has ended (close frame, EOF or reset).
  bool wait_ended(std::chrono::milliseconds timeout = kWait);
  bool close_frame_received() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class WsServer {
 public:
  WsServer();
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port><path>"
  std::string url(std::string_view path = "/") const;

  // Applies to connections accepted after the call; `status` is used with
  // Handshake::http_status.
  void set_handshake(Handshake handshake, unsigned status = 401);

  // The next connection whose handshake the server has handled; nullptr
  // after `timeout`.
  std::shared_ptr<WsPeer> accept(std::chrono::milliseconds timeout = kWait);
  // Number of TCP connections accepted so far (handshake or not), once it
  // has reached `at_least` or `timeout` has passed.
  std::size_t tcp_connections(std::size_t at_least = 0, std::chrono::milliseconds timeout = kWait) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A local port on which nothing listens (bound, then closed).
std::uint16_t unused_port();

}  // namespace pelorin::test
