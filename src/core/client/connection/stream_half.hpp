#pragma once
// Beast's WebSocket stream behind WsStreamHalf, for one kind of next layer:
// included only by stream_plain.cpp (Socket) and stream_tls.cpp (TlsSocket),
// so that each compiles Beast's operations for its own kind alone.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/client/connection/stream.hpp"
#include "core/client/connection/tls_socket.hpp"  // wss://; its teardown is in stream_tls.cpp

namespace pelorin::client::conn {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;

// The Socket's teardown (stream_plain.cpp), found by the WebSocket layer
// through argument-dependent lookup: closes at once.
void teardown(beast::role_type role, Socket& socket, error_code& ec);

template <class TeardownHandler>
void async_teardown(beast::role_type role, Socket& socket, TeardownHandler&& handler) {
  error_code ec;
  teardown(role, socket, ec);
  asio::post(socket.get_executor(), beast::bind_front_handler(std::forward<TeardownHandler>(handler), ec));
}

// Beast masks every message we send in its write buffer, writes it one
// buffer-full at a time, and keeps the buffer for the connection's life (4 KiB
// by default). Sized to the messages actually sent, in powers of two from
// 256 bytes to 64 KiB and shrunk only when four times too large, a request
// goes out in one write and an idle connection keeps a few hundred bytes.
inline std::size_t write_buffer_size(std::size_t current, std::size_t payload) {
  constexpr std::size_t kSmallest = 256;
  constexpr std::size_t kLargest = 64 * 1024;
  const std::size_t wanted = std::clamp(std::bit_ceil(payload), kSmallest, kLargest);
  if (current >= wanted && current <= 4 * wanted) return current;
  return wanted;
}

template <class NextLayer>
class StreamHalf final : public WsStreamHalf {
 public:
  static constexpr bool kTls = std::is_same_v<NextLayer, TlsSocket>;

  template <class... Args>
  explicit StreamHalf(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  Socket& socket() override { return beast::get_lowest_layer(ws_); }
  SSL* tls_session() override {
    if constexpr (kTls) {
      return ws_.next_layer().native_handle();
    } else {
      return nullptr;
    }
  }
  void start_tls_handshake(Handler<void(error_code)> handler) override {
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(ssl::stream_base::client, on_strand(std::move(handler)));
    } else {
      // Not called for ws://, which has no TLS layer.
      error_code ec = asio::error::operation_not_supported;
      asio::post(ws_.get_executor(), beast::bind_front_handler(on_strand(std::move(handler)), ec));
    }
  }
  void set_client_options(std::size_t read_message_max) override {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
    ws_.read_message_max(read_message_max);
    ws_.auto_fragment(false);
  }
  void start_handshake(websocket::response_type& response, std::string_view host, std::string_view target,
                       Handler<void(error_code)> handler) override {
    ws_.async_handshake(response, host, target, on_strand(std::move(handler)));
  }
  void start_read_some(ReadBuffer& buffer, std::size_t limit,
                       Handler<void(error_code, std::size_t)> handler) override {
    ws_.async_read_some(buffer, limit, on_strand(std::move(handler)));
  }
  void start_write(asio::const_buffer payload, Handler<void(error_code, std::size_t)> handler) override {
    ws_.async_write(payload, on_strand(std::move(handler)));
  }
  void start_ping(Handler<void(error_code)> handler) override { ws_.async_ping({}, on_strand(std::move(handler))); }
  void start_close(websocket::close_code code, Handler<void(error_code)> handler) override {
    ws_.async_close(code, on_strand(std::move(handler)));
  }
  void control_callback(ControlCallback callback) override {
    ws_.control_callback([callback = std::move(callback)](websocket::frame_type kind, beast::string_view payload) {
      switch (kind) {
        case websocket::frame_type::close: return callback(ControlFrame::close, payload);
        case websocket::frame_type::ping: return callback(ControlFrame::ping, payload);
        case websocket::frame_type::pong: return callback(ControlFrame::pong, payload);
      }
    });
  }
  bool is_message_done() override { return ws_.is_message_done(); }
  bool got_text() override { return ws_.got_text(); }
  void text(bool value) override { ws_.text(value); }
  void binary(bool value) override { ws_.binary(value); }
  void fit_write_buffer(std::size_t payload) override {
    ws_.write_buffer_bytes(write_buffer_size(ws_.write_buffer_bytes(), payload));
  }
  const websocket::close_reason& reason() override { return ws_.reason(); }
  bool is_open() override { return ws_.is_open(); }

 private:
  // Every handler completes on the connection's strand, as it would by its
  // own executor (the loops' and the keep-alive's are that strand), with an
  // executor that Beast can post to: Asio 1.81's any_completion_handler
  // gives one that it cannot.
  template <class Signature>
  auto on_strand(Handler<Signature> handler) {
    return asio::bind_executor(ws_.get_executor(), std::move(handler));
  }

  websocket::stream<NextLayer> ws_;
};

}  // namespace pelorin::client::conn
