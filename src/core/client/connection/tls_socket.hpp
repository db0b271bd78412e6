#pragma once
// The TLS layer of wss://: an OpenSSL session over the Socket, with the
// operations Beast's WebSocket needs of a stream (handshake, read, write,
// shutdown). It works as Asio's SSL stream does, with the same results and
// error codes, but holds no buffer while the connection is idle: Asio's keeps
// four of 17 KiB each for the connection's life (its own two and OpenSSL's
// BIO pair), about 70 KiB of an idle connection. Here the ciphertext lives in
// buffers sized to what arrives and what is sent, released once OpenSSL has
// taken it or the socket has; OpenSSL frees its record buffers when idle
// (SSL_MODE_RELEASE_BUFFERS); and a read waits for the socket to become
// readable before it takes a buffer at all.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "core/client/connection/stream.hpp"

namespace pelorin::client::conn {

class TlsSocket {
 public:
  using next_layer_type = Socket;
  using executor_type = Socket::executor_type;

  TlsSocket(Socket socket, asio::ssl::context& context);
  ~TlsSocket();
  // OpenSSL's I/O object points back here.
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& next_layer() { return socket_; }
  SSL* native_handle() { return session_; }

  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    return start<void(error_code)>(Handshake{type}, std::forward<Token>(token));
  }
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return start<void(error_code, std::size_t)>(Read{first_buffer<asio::mutable_buffer>(buffers)},
                                                std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return start<void(error_code, std::size_t)>(gather(buffers), std::forward<Token>(token));
  }
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<void(error_code)>(Shutdown{}, std::forward<Token>(token));
  }

 private:
  // What a call into OpenSSL asks of the transport, as Asio's engine says it.
  enum class Want { nothing, input, output_and_retry, output };

  // Each operation is one call into OpenSSL, repeated until it is done; a
  // read or write of nothing is done at once, as Asio's are.
  struct Handshake {
    asio::ssl::stream_base::handshake_type type;
    bool empty() const { return false; }
    int operator()(SSL* session) const;
  };
  struct Read {
    asio::mutable_buffer buffer;
    bool empty() const { return buffer.size() == 0; }
    int operator()(SSL* session) const;
  };
  struct Write {
    asio::const_buffer buffer;
    std::unique_ptr<char[]> gathered;  // the copy that `buffer` shows, when there is one
    bool empty() const { return buffer.size() == 0; }
    int operator()(SSL* session) const;
  };
  struct Shutdown {
    bool empty() const { return false; }
    int operator()(SSL* session) const;
  };

  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  // Beast hands a frame's header and its payload as separate buffers; as
  // Beast's own SSL stream does, they are copied into one block (up to 64
  // KiB) so that one record carries both, for the same records on the wire.
  template <class ConstBuffers>
  static Write gather(const ConstBuffers& buffers) {
    constexpr std::size_t kLimit = 64 * 1024;
    auto first = asio::buffer_sequence_begin(buffers);
    auto last = asio::buffer_sequence_end(buffers);
    if (first == last) return Write{};
    std::size_t total = asio::const_buffer(*first).size();
    std::size_t count = 1;
    if (total < kLimit) {
      for (auto it = std::next(first); it != last; ++it) {
        std::size_t size = asio::const_buffer(*it).size();
        if (total + size > kLimit) break;
        total += size;
        ++count;
      }
    }
    if (count == 1) return Write{first_buffer<asio::const_buffer>(buffers), nullptr};
    auto copy = std::make_unique_for_overwrite<char[]>(total);
    asio::buffer_copy(asio::buffer(copy.get(), total), buffers, total);
    return Write{asio::buffer(copy.get(), total), std::move(copy)};
  }

  // One operation: calls into OpenSSL until it is done, reading and writing
  // the socket as OpenSSL asks, one read and one write of the socket at a
  // time however many operations are running (a read and a write may be).
  template <class Operation, bool kTransfers>
  class Run {
   public:
    Run(TlsSocket& tls, Operation operation) : tls_(tls), operation_(std::move(operation)) {}

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
      switch (std::exchange(awaiting_, Awaiting::start)) {
        case Awaiting::start:
          // As Asio's SSL stream lets every kind of cancellation through.
          self.reset_cancellation_state(asio::enable_total_cancellation());
          return run(self, true);
        case Awaiting::readable:
          if (ec) return end_read(self, ec);
          return run(self, false, true);
        case Awaiting::written:
          tls_.sending_.reset();
          tls_.write_turn_.expires_at(kFree);
          if (!ec_) ec_ = ec;
          if (ec_ || want_ == Want::output) return complete(self);
          return run(self, false);
        case Awaiting::turn:
          // Another operation's read or write of the socket ended (or the
          // wait was cancelled). Done but for its output, this one sends
          // what is still to be sent; any other calls into OpenSSL again.
          if (want_ == Want::output) return tls_.outgoing_size() ? write_out(self) : complete(self);
          return run(self, false);
        case Awaiting::posted:
          return complete(self);
      }
    }

   private:
    enum class Awaiting { start, readable, written, turn, posted };
    static constexpr auto kFree = std::chrono::steady_clock::time_point::min();
    static constexpr auto kTaken = std::chrono::steady_clock::time_point::max();

    // Calls into OpenSSL until it is done or needs the socket. `receiving`:
    // this operation holds the read turn and the socket is readable.
    template <class Self>
    void run(Self& self, bool starting, bool receiving = false) {
      for (;;) {
        if (!receiving) want_ = tls_.perform(operation_, ec_, bytes_);
        switch (receiving ? Want::input : want_) {
          case Want::input: {
            if (!receiving) {
              if (tls_.read_turn_.expiry() != kFree) {
                awaiting_ = Awaiting::turn;
                return tls_.read_turn_.async_wait(std::move(self));
              }
              tls_.read_turn_.expires_at(kTaken);
            }
            // Read at once when the socket is known to be readable or the
            // last read filled its buffer (more may be waiting); otherwise
            // wait, holding no buffer, as Asio's read would have found nothing.
            error_code ec = asio::error::would_block;
            if (receiving || tls_.last_read_full_) ec = tls_.receive();
            receiving = false;
            if (ec == asio::error::would_block) {
              tls_.release_idle_buffers();
              awaiting_ = Awaiting::readable;
              return tls_.socket_.async_wait(Socket::wait_read, std::move(self));
            }
            if (ec) return end_read(self, ec);
            tls_.read_turn_.expires_at(kFree);
            continue;
          }
          case Want::output_and_retry:
          case Want::output:
            return write_out(self);
          case Want::nothing:
            // Never complete inside the initiating call.
            if (starting) {
              awaiting_ = Awaiting::posted;
              return asio::post(tls_.get_executor(), std::move(self));
            }
            return complete(self);
        }
      }
    }

    template <class Self>
    void write_out(Self& self) {
      if (tls_.write_turn_.expiry() != kFree) {
        awaiting_ = Awaiting::turn;
        return tls_.write_turn_.async_wait(std::move(self));
      }
      tls_.write_turn_.expires_at(kTaken);
      awaiting_ = Awaiting::written;
      asio::async_write(tls_.socket_, tls_.take_outgoing(), std::move(self));
    }

    // The socket's read failed (or the wait for it): the operation ends so.
    template <class Self>
    void end_read(Self& self, error_code ec) {
      tls_.read_turn_.expires_at(kFree);
      if (!ec_) ec_ = ec;
      complete(self);
    }

    template <class Self>
    void complete(Self& self) {
      error_code ec = tls_.map_end_of_stream(ec_);
      if constexpr (kTransfers) {
        self.complete(ec, ec ? 0 : bytes_);
      } else {
        self.complete(ec);
      }
    }

    TlsSocket& tls_;
    Operation operation_;
    Awaiting awaiting_ = Awaiting::start;
    Want want_ = Want::nothing;
    error_code ec_;
    std::size_t bytes_ = 0;
  };

  template <class Signature, class Operation, class Token>
  auto start(Operation operation, Token&& token) {
    constexpr bool kTransfers = !std::is_same_v<Signature, void(error_code)>;
    return asio::async_compose<Token, Signature>(Run<Operation, kTransfers>(*this, std::move(operation)), token,
                                                 socket_);
  }

  // One call into OpenSSL and what it wants next, as Asio's engine decides.
  template <class Operation>
  Want perform(const Operation& operation, error_code& ec, std::size_t& bytes) {
    if (operation.empty()) {
      ec = {};
      return Want::nothing;
    }
    const std::size_t before = outgoing_size();
    begin_call();
    const int result = operation(session_);
    return end_call(result, before, ec, bytes);
  }
  std::size_t outgoing_size() const;
  void begin_call();
  Want end_call(int result, std::size_t outgoing_before, error_code& ec, std::size_t& bytes);
  // The ciphertext OpenSSL has written so far, now in flight (sending_).
  asio::const_buffer take_outgoing();
  // Reads what the socket has (up to a record and its overhead) into
  // incoming_, without waiting: would_block when nothing has arrived.
  error_code receive();
  // OpenSSL's record buffers, when nothing is in them, before the wait for
  // the peer: SSL_MODE_RELEASE_BUFFERS releases the read buffer only once
  // application data has been read, so without this a connection would keep
  // it from the handshake until its first answer.
  void release_idle_buffers();
  // The end of the TCP stream is a truncation unless the peer's close_notify came.
  error_code map_end_of_stream(error_code ec) const;

  friend struct TlsBio;

  struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t used = 0;  // taken by OpenSSL (incoming) or appended (outgoing)
  };

  Socket socket_;
  SSL* session_ = nullptr;
  Bytes incoming_;       // ciphertext received, not yet taken by OpenSSL
  bool last_read_full_ = false;  // the last read of the socket filled its buffer
  Bytes outgoing_;       // ciphertext from OpenSSL, not yet on its way
  std::unique_ptr<char[]> sending_;  // ciphertext the socket is writing
  // Held (at max) by the operation that reads, or writes, the socket: Asio's
  // way of letting the others wait for it.
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand> read_turn_;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand> write_turn_;
};

}  // namespace pelorin::client::conn
