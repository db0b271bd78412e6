#pragma once
// The WebSocket of a gateway connection, over plain TCP (ws://) or over TLS
// (wss://), with what the loops use of it. Beast's code for each kind is
// compiled once, in a file of its own (stream_plain.cpp, stream_tls.cpp):
// the rest of the connection sees only this interface, so that a change to
// a loop recompiles none of it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string_type.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/types.h>

#include "core/client/connection/write_gate.hpp"
#include "core/spawner/task_spawner.hpp"

namespace boost::asio::ssl {
class context;
}

namespace pelorin::client::conn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = spawner::Strand;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The TCP socket under the WebSocket, on the connection's strand. Its own
// teardown (stream_plain.cpp) closes at once: after the gateway sent a close
// frame or broke the protocol, the connection is over for us, and a gateway
// that then keeps TCP open must not keep the receiver loop, and every
// request waiting on it, for ever.
//
// Over ws://, where requests are also written by the sender loop and by
// callers (write_gate.hpp), the socket has a gate: each of Beast's writes
// takes it for a whole frame, and closing takes its lock.
class Socket : public asio::basic_stream_socket<tcp, Strand> {
  using Base = asio::basic_stream_socket<tcp, Strand>;

 public:
  using Base::Base;
  Socket(Socket&&) = default;
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    // The descriptor closes with the base: no caller may be writing to it then.
    if (gate_) (void)gate_->close([] {});
  }

  void attach_gate(std::shared_ptr<WriteGate> gate) { gate_ = std::move(gate); }

  // When the socket last took bytes to send: a write still going out, which
  // the keep-alive's ping waits behind (see keep_alive.cpp).
  std::chrono::steady_clock::time_point last_sent() const { return last_sent_; }

  // Beast's writes (and the TLS layer's), through the gate when there is one.
  // The operation holds the gate itself: a writer resumed after the socket
  // has closed may find the socket gone with its connection, and ends
  // without touching it.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, gate = gate_, buffers, step = 0](auto& self, error_code ec = {}, std::size_t sent = 0) mutable {
          if (step == 0) {
            // Set before the operation moves into the gate, should it wait:
            // resumed, it is at step 2.
            step = gate ? 2 : 1;
            if (gate && !gate->enter(WriteGate::Holder::beast, [&self] {
                  return [self = std::move(self)]() mutable { self(); };
                })) {
              return;  // resumed when the gate is handed over
            }
            step = 1;
          }
          if (step == 2 && gate->closed()) {
            step = 4;
            self.complete(asio::error::operation_aborted, 0);
            return;
          }
          if (step <= 2) {
            step = 3;
            async_write_some_held(buffers, std::move(self));
            return;
          }
          // A frame written in part keeps the gate: the rest follows at once.
          if (gate && (ec || sent >= asio::buffer_size(buffers))) gate->resume(gate->leave());
          self.complete(ec, sent);
        },
        token, *this);
  }

  // A write by the gate's holder, or on a socket without a gate: notes when
  // the socket takes bytes. Every write of the connection comes here.
  template <class ConstBuffers, class Token>
  auto async_write_some_held(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, error_code ec = {}, std::size_t sent = 0) mutable {
          if (!started) {
            started = true;
            Base::async_write_some(buffers, std::move(self));
            return;
          }
          if (sent != 0) last_sent_ = std::chrono::steady_clock::now();
          self.complete(ec, sent);
        },
        token, *this);
  }

  // Closing takes the gate's lock, and resumes the writers that wait for it
  // (they fail on the closed socket).
  void close(error_code& ec) {
    if (!gate_) {
      Base::close(ec);
      return;
    }
    for (auto& parked : gate_->close([&] { Base::close(ec); })) gate_->resume(std::move(parked));
  }

 private:
  std::chrono::steady_clock::time_point last_sent_{};
  std::shared_ptr<WriteGate> gate_;  // ws:// only
};

// Beast closes the lowest layer through this, found by argument-dependent
// lookup: the gate's close.
inline void beast_close_socket(Socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

// The gate's holder writing all of `buffers`: an AsyncWriteStream over the
// held writes, for asio::async_write.
class HeldWrites {
 public:
  using executor_type = Socket::executor_type;
  explicit HeldWrites(Socket& socket) : socket_(socket) {}
  executor_type get_executor() { return socket_.get_executor(); }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some_held(buffers, std::forward<Token>(token));
  }

 private:
  Socket& socket_;
};

// A control frame as the stream's control callback sees it (Beast's own
// kinds are declared with its stream, which only stream_half.hpp includes).
enum class ControlFrame { close, ping, pong };

// One kind of stream, plain or TLS: Beast's operations behind handlers of
// one type each (see StreamHalf in stream_half.hpp).
class WsStreamHalf {
 public:
  using ReadBuffer = asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;
  using ControlCallback = std::function<void(ControlFrame, beast::string_view)>;
  template <class Signature>
  using Handler = asio::any_completion_handler<Signature>;

  virtual ~WsStreamHalf() = default;

  virtual Socket& socket() = 0;
  virtual SSL* tls_session() = 0;  // wss:// only
  virtual void start_tls_handshake(Handler<void(error_code)> handler) = 0;
  virtual void set_client_options(std::size_t read_message_max) = 0;
  virtual void start_handshake(websocket::response_type& response, std::string_view host, std::string_view target,
                               Handler<void(error_code)> handler) = 0;
  virtual void start_read_some(ReadBuffer& buffer, std::size_t limit, Handler<void(error_code, std::size_t)> handler) = 0;
  virtual void start_write(asio::const_buffer payload, Handler<void(error_code, std::size_t)> handler) = 0;
  virtual void start_ping(Handler<void(error_code)> handler) = 0;
  virtual void start_close(websocket::close_code code, Handler<void(error_code)> handler) = 0;
  virtual void control_callback(ControlCallback callback) = 0;
  virtual bool is_message_done() = 0;
  virtual bool got_text() = 0;
  virtual void text(bool value) = 0;
  virtual void binary(bool value) = 0;
  virtual void fit_write_buffer(std::size_t payload) = 0;
  virtual const websocket::close_reason& reason() = 0;
  virtual bool is_open() = 0;
};

// The stream the loops share. Both kinds lie on a Socket of the connection's
// strand, whose closing ends either at once. The asynchronous operations
// complete as the coroutines await them: with (error_code[, bytes]).
class WsStream {
 public:
  using ReadBuffer = WsStreamHalf::ReadBuffer;

  explicit WsStream(Socket socket);                 // ws://
  WsStream(Socket socket, asio::ssl::context& context);  // wss://

  Socket& socket() { return half_->socket(); }
  Strand get_executor() { return socket().get_executor(); }
  // The TLS session, for wss:// only.
  SSL* tls_session() { return half_->tls_session(); }

  // The TLS handshake of wss://, before the WebSocket's.
  auto async_tls_handshake() {
    return asio::async_initiate<const Token, void(error_code)>(
        [half = half_.get()](auto handler) { half->start_tls_handshake(std::move(handler)); }, as_result);
  }
  // Only the headers RFC 6455 asks for (no User-Agent, no subprotocol), no
  // fragmenting of what we send, and the limit of what we read.
  void set_client_options(std::size_t read_message_max) { half_->set_client_options(read_message_max); }
  auto async_handshake(websocket::response_type& response, std::string_view host, std::string_view target) {
    return asio::async_initiate<const Token, void(error_code)>(
        [half = half_.get()](auto handler, websocket::response_type* response, std::string_view host,
                             std::string_view target) {
          half->start_handshake(*response, host, target, std::move(handler));
        },
        as_result, &response, host, target);
  }
  auto async_read_some(ReadBuffer& buffer, std::size_t limit) {
    return asio::async_initiate<const Token, void(error_code, std::size_t)>(
        [half = half_.get()](auto handler, ReadBuffer* buffer, std::size_t limit) {
          half->start_read_some(*buffer, limit, std::move(handler));
        },
        as_result, &buffer, limit);
  }
  bool is_message_done() { return half_->is_message_done(); }
  auto async_write(asio::const_buffer payload) {
    return asio::async_initiate<const Token, void(error_code, std::size_t)>(
        [half = half_.get()](auto handler, asio::const_buffer payload) { half->start_write(payload, std::move(handler)); },
        as_result, payload);
  }
  template <class Handler>
  void async_ping(Handler&& handler) {
    half_->start_ping(WsStreamHalf::Handler<void(error_code)>(std::forward<Handler>(handler)));
  }
  auto async_close(websocket::close_code code) {
    return asio::async_initiate<const Token, void(error_code)>(
        [half = half_.get()](auto handler, websocket::close_code code) { half->start_close(code, std::move(handler)); },
        as_result, code);
  }

  void control_callback(WsStreamHalf::ControlCallback callback) { half_->control_callback(std::move(callback)); }
  bool got_text() { return half_->got_text(); }
  void text(bool value) { half_->text(value); }
  void binary(bool value) { half_->binary(value); }
  // Sizes the write buffer for a message of `payload` bytes (see
  // write_buffer_size in stream_half.hpp); takes effect with the next message.
  void fit_write_buffer(std::size_t payload) { half_->fit_write_buffer(payload); }
  const websocket::close_reason& reason() { return half_->reason(); }
  bool is_open() { return half_->is_open(); }

 private:
  using Token = std::remove_const_t<decltype(as_result)>;
  std::unique_ptr<WsStreamHalf> half_;
};

}  // namespace pelorin::client::conn
