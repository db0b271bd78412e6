/*
 * A WebSocket server for tests that runs on its own io_context thread. An accept loop counts each
 * TCP connection and reads the handshake request. It then answers according to the Handshake mode
 * taken at accept time, and queues the connection for accept() on the test thread. Each WsPeer
 * shares an Impl with the server. Incoming texts and pongs land in that Impl under its mutex and
 * wake test-thread waiters through its condition variable. Writes are posted to the server thread
 * and run one after another by a single draining coroutine. The server's destructor closes the
 * acceptor and every socket on the server thread, releases the work guard and joins the thread.
 */
#include "support/ws_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace pelorin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Awaited operations give back their error code in a tuple instead of throwing, so every loop
// below checks `ec` itself.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

namespace {
// The server's io_context, shared by everything that holds a socket of it
// so that it outlives them all.
struct Context {
  asio::io_context io;
};
}  // namespace

struct WsPeer::Impl {
  Impl(std::shared_ptr<Context> context, tcp::socket socket)
      : context(std::move(context)), ws(std::move(socket)) {}

  // Members are destroyed in reverse order, so the socket in `ws` goes before the io_context it
  // belongs to.
  std::shared_ptr<Context> context;  // declared first: destroyed last
  websocket::stream<tcp::socket> ws;
  std::uint16_t client_port = 0;

  // Guards request, texts, pongs, ended and close_frame, which the server thread writes and the
  // test thread reads.
  mutable std::mutex mutex;
  std::condition_variable changed;
  http::request<http::string_body> request;
  std::deque<std::string> texts;
  std::vector<std::string> pongs;
  bool ended = false;
  bool close_frame = false;

  // Writes (messages, pings, close) one after the other on the server thread.
  std::deque<std::function<asio::awaitable<void>()>> writes;
  // True while a drain_writes coroutine runs; it is only touched on the server thread, so it needs
  // no lock.
  bool writing = false;

  // Applies the change under the lock and notifies after releasing it, so woken waiters do not
  // block straight away on the mutex.
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  asio::awaitable<void> read_loop() {
    // Pongs are seen only while async_read is in progress, because Beast calls this callback from
    // inside the read.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) note([&] { pongs.emplace_back(payload); });
    });
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, size] = co_await ws.async_read(buffer, as_result);
      if (ec) {
        note([&] {
          ended = true;
          // Once true it stays true; websocket::error::closed is the read's result when the
          // client's close frame arrived.
          close_frame = close_frame || ec == websocket::error::closed;
        });
        co_return;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      // Consumed so the next message does not start after this one in the buffer.
      buffer.consume(size);
      bool was_text = ws.got_text();
      // A binary message is kept with a prefix, so the bytes "ab" are read back as "<binary>ab".
      note([&] { texts.push_back(was_text ? std::move(text) : "<binary>" + text); });
    }
  }

  // Called on the server thread.
  void enqueue(std::function<asio::awaitable<void>()> write, const std::shared_ptr<Impl>& self) {
    writes.push_back(std::move(write));
    // A drain is already running and will reach this write, so writes keep their call order and
    // never overlap.
    if (writing) return;
    writing = true;
    asio::co_spawn(context->io, drain_writes(self), asio::detached);
  }

  // Holding `self` keeps the Impl and its stream alive until the queue is empty.
  static asio::awaitable<void> drain_writes(std::shared_ptr<Impl> self) {
    while (!self->writes.empty()) {
      auto write = std::move(self->writes.front());
      self->writes.pop_front();
      co_await write();
    }
    self->writing = false;
  }
};

WsPeer::WsPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsPeer::~WsPeer() = default;

std::vector<std::pair<std::string, std::string>> WsPeer::handshake_headers() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : impl_->request) headers.emplace_back(field.name_string(), field.value());
  return headers;
}

std::string WsPeer::handshake_target() const {
  std::lock_guard lock(impl_->mutex);
  return std::string(impl_->request.target());
}

std::uint16_t WsPeer::client_port() const { return impl_->client_port; }

std::optional<std::string> WsPeer::read_text(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Texts queued before the end are still returned; nullopt comes only when the queue is empty on
  // timeout or end.
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->texts.empty() || impl_->ended; });
  if (impl_->texts.empty()) return std::nullopt;
  std::string text = std::move(impl_->texts.front());
  impl_->texts.pop_front();
  return text;
}

boost::json::value WsPeer::read_json(std::chrono::milliseconds timeout) {
  auto text = read_text(timeout);
  if (!text) {
    ADD_FAILURE() << "no message from the client";
    // ADD_FAILURE marks the test failed but lets it go on, with a null JSON value.
    return nullptr;
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(*text, ec);
  if (ec) ADD_FAILURE() << "not JSON: " << *text;
  return value;
}

bool WsPeer::quiet_for(std::chrono::milliseconds period) {
  std::unique_lock lock(impl_->mutex);
  // wait_for returns the predicate's value, so this is true only if no text came; pongs and the
  // connection's end do not count, and an unread text makes it false at once.
  return !impl_->changed.wait_for(lock, period, [&] { return !impl_->texts.empty(); });
}

void WsPeer::send_text(std::string text) {
  auto impl = impl_;
  // Posted because enqueue uses `writes` and `writing` without a lock, so it must run on the
  // server thread.
  asio::post(impl->context->io, [impl, text = std::move(text)]() mutable {
    impl->enqueue(
        [impl, text = std::move(text)]() -> asio::awaitable<void> {
          // The frame type is set just before this write; since writes run one at a time, no other
          // write can change it in between.
          impl->ws.text(true);
          co_await impl->ws.async_write(asio::buffer(text), as_result);
        },
        impl);
  });
}

void WsPeer::send_binary(std::string bytes) {
  auto impl = impl_;
  asio::post(impl->context->io, [impl, bytes = std::move(bytes)]() mutable {
    impl->enqueue(
        [impl, bytes = std::move(bytes)]() -> asio::awaitable<void> {
          impl->ws.binary(true);
          co_await impl->ws.async_write(asio::buffer(bytes), as_result);
        },
        impl);
  });
}

void WsPeer::send_ping(std::string payload) {
  auto impl = impl_;
  asio::post(impl->context->io, [impl, payload = std::move(payload)]() mutable {
    impl->enqueue(
        [impl, payload = std::move(payload)]() -> asio::awaitable<void> {
          websocket::ping_data data(payload.begin(), payload.end());
          co_await impl->ws.async_ping(data, as_result);
        },
        impl);
  });
}

void WsPeer::close(std::optional<std::string> reason) {
  auto impl = impl_;
  asio::post(impl->context->io, [impl, reason = std::move(reason)]() mutable {
    impl->enqueue(
        [impl, reason = std::move(reason)]() -> asio::awaitable<void> {
          websocket::close_reason frame;  // no code, no reason
          if (reason) frame = websocket::close_reason(websocket::close_code::normal, *reason);
          co_await impl->ws.async_close(frame, as_result);
        },
        impl);
  });
}

void WsPeer::drop() {
  auto impl = impl_;
  asio::post(impl->context->io, [impl] {
    boost::system::error_code ignored;
    // Closing the raw socket sends no close frame; read_loop then fails, sets `ended` and leaves
    // `close_frame` as it was.
    beast::get_lowest_layer(impl->ws).close(ignored);
  });
}

bool WsPeer::wait_pong(std::string_view payload, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    // Pongs are never cleared, so a matching pong that arrived before the call also counts.
    return std::find(impl_->pongs.begin(), impl_->pongs.end(), payload) != impl_->pongs.end();
  });
}

bool WsPeer::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

bool WsPeer::close_frame_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_frame;
}

struct WsServer::Impl {
  std::shared_ptr<Context> context = std::make_shared<Context>();
  // Port 0 lets the system pick one; the acceptor listens from construction, so port() is valid at
  // once.
  tcp::acceptor acceptor{context->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Keeps io.run() from returning while nothing is pending; the destructor resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context->io.get_executor()};
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<WsPeer>> accepted;
  // Kept until the server goes, so that the destructor can close every socket, including ones
  // never published.
  std::vector<std::shared_ptr<WsPeer::Impl>> peers;  // closed when the server goes
  std::size_t tcp_count = 0;
  Handshake handshake = Handshake::accept;
  unsigned status = 401;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_result);
      // The destructor's closing of the acceptor ends the loop here.
      if (ec) co_return;
      Handshake mode;
      unsigned answer;
      {
        std::lock_guard lock(mutex);
        ++tcp_count;
        // Taken under the lock once per connection, so a later set_handshake does not change a
        // connection already accepted.
        mode = handshake;
        answer = status;
      }
      // Wakes tcp_connections() waiters with the new count.
      changed.notify_all();
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto peer = std::make_shared<WsPeer::Impl>(context, std::move(socket));
      // Set before the peer is shared with the test thread and never changed afterwards, which is
      // why client_port() reads it without the lock.
      peer->client_port = beast::get_lowest_layer(peer->ws).remote_endpoint(ignored).port();
      {
        std::lock_guard lock(mutex);
        peers.push_back(peer);
      }
      asio::co_spawn(context->io, session(peer, mode, answer), asio::detached);
    }
  }

  asio::awaitable<void> session(std::shared_ptr<WsPeer::Impl> peer, Handshake mode, unsigned answer) {
    auto& socket = beast::get_lowest_layer(peer->ws);
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read by hand so that the mode can choose the answer; if the client
    // goes first, the session ends without publishing.
    auto [read_ec, read_size] = co_await http::async_read(socket, buffer, request, as_result);
    if (read_ec) co_return;
    peer->note([&] { peer->request = request; });

    if (mode == Handshake::never_answer) {
      // Published so tests can inspect the request even though no answer will come.
      publish(peer);
      co_return;  // the socket stays open until the server goes
    }
    if (mode == Handshake::http_status) {
      // 11 is Beast's encoding of HTTP/1.1.
      http::response<http::string_body> response{static_cast<http::status>(answer), 11};
      response.prepare_payload();
      co_await http::async_write(socket, response, as_result);
      boost::system::error_code ignored;
      // Shutting down both directions lets the client see the end of the stream after the
      // response.
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    if (mode == Handshake::bad_accept_key) {
      // A fixed Sec-WebSocket-Accept value that is not derived from the request's
      // Sec-WebSocket-Key.
      static const std::string reply =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: bm90IHRoZSByaWdodCBrZXk=\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(reply), as_result);
      co_return;
    }
    // 256 << 20 is 268,435,456 bytes, the largest message the server will read.
    peer->ws.read_message_max(std::size_t{256} << 20);
    // Passing the request that was already read lets Beast answer the handshake without reading it
    // again.
    auto [accept_ec] = co_await peer->ws.async_accept(request, as_result);
    if (accept_ec) co_return;
    publish(peer);
    // The session lives as long as the connection, reading until an error.
    co_await peer->read_loop();
  }

  void publish(const std::shared_ptr<WsPeer::Impl>& peer) {
    {
      std::lock_guard lock(mutex);
      // A new WsPeer handle wraps the shared Impl; accept() hands each one out once.
      accepted.push_back(std::make_shared<WsPeer>(peer));
    }
    changed.notify_all();
  }
};

WsServer::WsServer() : impl_(std::make_shared<Impl>()) {
  asio::co_spawn(impl_->context->io, impl_->accept_loop(), asio::detached);
  // The thread holds the Context, so the io_context outlives run() even if the Impl goes first.
  impl_->thread = std::thread([context = impl_->context] { context->io.run(); });
}

WsServer::~WsServer() {
  auto impl = impl_;
  // Closing runs on the server thread, where the acceptor and sockets are used. Once sessions end
  // and the guard is gone, run() returns.
  asio::post(impl->context->io, [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    std::lock_guard lock(impl->mutex);
    for (auto& peer : impl->peers) beast::get_lowest_layer(peer->ws).close(ignored);
    impl->work.reset();
  });
  // Returns once every session has seen its socket closed and ended.
  impl->thread.join();
}

std::uint16_t WsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsServer::url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void WsServer::set_handshake(Handshake handshake, unsigned status) {
  std::lock_guard lock(impl_->mutex);
  impl_->handshake = handshake;
  impl_->status = status;
}

std::shared_ptr<WsPeer> WsServer::accept(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Returns nullptr on timeout; otherwise the oldest published peer, removed from the queue.
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->accepted.empty(); })) return nullptr;
  auto peer = impl_->accepted.front();
  impl_->accepted.pop_front();
  return peer;
}

std::size_t WsServer::tcp_connections(std::size_t at_least, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The count is returned whether or not `at_least` was reached; with `at_least` 0 the call
  // returns at once.
  impl_->changed.wait_for(lock, timeout, [&] { return impl_->tcp_count >= at_least; });
  return impl_->tcp_count;
}

std::uint16_t unused_port() {
  asio::io_context io;
  // The port is bound by the system's choice and released when the acceptor is destroyed on
  // return.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace pelorin::test
