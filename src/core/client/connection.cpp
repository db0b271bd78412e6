// The gateway connection: opening the WebSocket, building the client, and
// the sender and receiver loops that carry its messages. All Beast code of
// the client is in this file.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/host_type.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>

#include "core/client/client.hpp"
#include "core/client/client_inner.hpp"
#include "core/client/connection_end.hpp"
#include "core/client/message_handler.hpp"
#include "core/client/pending_requests.hpp"
#include "core/client/tls.hpp"
#include "core/client/tls_contexts.hpp"
#include "core/client/token_redactor.hpp"
#include "core/log/log.hpp"
#include "core/json/quoted.hpp"
#include "core/spawner/task_spawner.hpp"
#include "core/sync/shutdown_signal.hpp"

namespace pelorin::client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Strand = spawner::Strand;

// The TCP socket under the WebSocket. Its own teardown (found by the
// WebSocket layer through argument-dependent lookup) closes at once: after
// the gateway sent a close frame or broke the protocol, the connection is
// over for us, and a gateway that then keeps TCP open must not keep the
// receiver loop, and every request waiting on it, for ever.
class Socket : public asio::basic_stream_socket<tcp, Strand> {
 public:
  using asio::basic_stream_socket<tcp, Strand>::basic_stream_socket;
};

void teardown(beast::role_type, Socket& socket, error_code& ec) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type role, Socket& socket, TeardownHandler&& handler) {
  error_code ec;
  teardown(role, socket, ec);
  asio::post(socket.get_executor(), beast::bind_front_handler(std::forward<TeardownHandler>(handler), ec));
}

// The TLS layer of wss://, over the same Socket. Its teardown sends our
// close_notify and then closes TCP as the Socket's does, without waiting for
// the gateway's close_notify (Beast's own waits): the WebSocket closing
// handshake inside TLS has already ended the data, and a gateway that keeps
// TCP open must not hold the connection here either.
class TlsSocket : public beast::ssl_stream<Socket> {
 public:
  using beast::ssl_stream<Socket>::ssl_stream;
};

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

using OutgoingReceiver = sync::QueueReceiver<protocol::WebSocketMessage>;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Beast masks every message we send in its write buffer, writes it one
// buffer-full at a time, and keeps the buffer for the connection's life (4 KiB
// by default). Sized to the messages actually sent, in powers of two from
// 256 bytes to 64 KiB and shrunk only when four times too large, a request
// goes out in one write and an idle connection keeps a few hundred bytes.
std::size_t write_buffer_size(std::size_t current, std::size_t payload) {
  constexpr std::size_t kSmallest = 256;
  constexpr std::size_t kLargest = 64 * 1024;
  const std::size_t wanted = std::clamp(std::bit_ceil(payload), kSmallest, kLargest);
  if (current >= wanted && current <= 4 * wanted) return current;
  return wanted;
}

// The WebSocket over plain TCP (ws://) or over TLS (wss://), with what the
// loops use of it. Both lie on a Socket of the connection's strand, whose
// closing ends either at once.
class WsStream {
 public:
  using Plain = websocket::stream<Socket>;
  using Tls = websocket::stream<TlsSocket>;

  explicit WsStream(Socket socket) : ws_(std::in_place_type<Plain>, std::move(socket)) {}
  WsStream(Socket socket, ssl::context& context) : ws_(std::in_place_type<Tls>, std::move(socket), context) {}

  // Calls `f` with the stream, whichever it is.
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), ws_);
  }

  Socket& socket() {
    return visit([](auto& ws) -> Socket& { return beast::get_lowest_layer(ws); });
  }
  // The TLS layer, for wss:// only.
  TlsSocket* tls() {
    auto* ws = std::get_if<Tls>(&ws_);
    return ws ? &ws->next_layer() : nullptr;
  }
  Strand get_executor() {
    return visit([](auto& ws) { return ws.get_executor(); });
  }

  auto async_handshake(websocket::response_type& response, std::string_view host, std::string_view target) {
    return visit([&](auto& ws) { return ws.async_handshake(response, host, target, as_result); });
  }
  template <class DynamicBuffer>
  auto async_read_some(DynamicBuffer& buffer, std::size_t limit) {
    return visit([&](auto& ws) { return ws.async_read_some(buffer, limit, as_result); });
  }
  bool is_message_done() {
    return visit([](auto& ws) { return ws.is_message_done(); });
  }
  auto async_write(asio::const_buffer payload) {
    return visit([&](auto& ws) { return ws.async_write(payload, as_result); });
  }
  template <class Handler>
  void async_ping(Handler&& handler) {
    visit([&](auto& ws) { ws.async_ping({}, std::forward<Handler>(handler)); });
  }
  auto async_close(websocket::close_code code) {
    return visit([&](auto& ws) { return ws.async_close(code, as_result); });
  }

  template <class Callback>
  void control_callback(Callback callback) {
    visit([&](auto& ws) { ws.control_callback(std::move(callback)); });
  }
  bool got_text() {
    return visit([](auto& ws) { return ws.got_text(); });
  }
  void text(bool value) {
    visit([&](auto& ws) { ws.text(value); });
  }
  void binary(bool value) {
    visit([&](auto& ws) { ws.binary(value); });
  }
  // Sizes the write buffer for a message of `payload` bytes (see
  // write_buffer_size); takes effect with the next message.
  void fit_write_buffer(std::size_t payload) {
    visit([&](auto& ws) { ws.write_buffer_bytes(write_buffer_size(ws.write_buffer_bytes(), payload)); });
  }
  const websocket::close_reason& reason() {
    return visit([](auto& ws) -> const websocket::close_reason& { return ws.reason(); });
  }
  bool is_open() {
    return visit([](auto& ws) { return ws.is_open(); });
  }

 private:
  std::variant<Plain, Tls> ws_;
};

// Received messages may carry up to 64 MiB. Beast has no separate limit per
// frame: every frame counts against this message limit, so a single frame
// may be as large as a whole message.
constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

// Cancellation (of the building caller or of a loop) unwinds the coroutine.
void throw_if_aborted(const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Where the URL says to connect, or the set-up failure it gives at once.
struct Target {
  std::string host;         // to resolve, without IPv6 brackets
  std::string port;         // service for the resolver
  std::string host_header;  // host and port as written in the URL
  std::string path;         // request target
  bool scheme_supported;    // ws or wss
  bool tls;                 // wss
};

// The URL's port as a number, when it is one the resolver can take without
// wrapping (a longer digit string would otherwise name another port).
std::optional<std::string> port_of(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return std::to_string(value);
}

// What is wrong with the URL's authority, that the parser let through. RFC
// 3986 has the path after an authority empty or begin with "/"; Boost.URL
// instead ends the authority where its grammar stops and takes the rest as
// the path, so that "host:-1/" would connect to "host" at the scheme's port.
// A host with percent-encoded bytes would reach the resolver decoded (a
// "%00" cutting the name short), and an IPvFuture literal is no address the
// resolver knows: both are refused too. An IPv6 zone ("[::1%25lo]") never
// parses.
std::optional<std::string> authority_fault(const boost::urls::url_view& url) {
  const std::string_view path = url.encoded_path();
  const std::string_view rest = path.substr(0, path.find('/'));
  if (!rest.empty()) {
    // Only characters the parser accepted: nothing unprintable to show.
    if (url.has_port()) {
      return "URL error: invalid port number " + std::string(url.port()) + std::string(rest) + " (0 to 65535)";
    }
    std::string text = "URL error: invalid host name ";
    json::append_quoted(text, std::string(url.encoded_host()) + std::string(rest));
    return text;
  }
  const std::string_view host = url.encoded_host();
  if (url.host_type() == boost::urls::host_type::ipvfuture) {
    std::string text = "URL error: invalid host name ";
    json::append_quoted(text, host);
    return text + " (only IPv6 addresses go between brackets)";
  }
  if (host.find('%') != std::string_view::npos) {
    std::string text = "URL error: invalid host name ";
    json::append_quoted(text, host);
    return text + " (percent-encoded bytes)";
  }
  return std::nullopt;
}

Result<Target, std::string> parse_target(std::string_view text) {
  // As a reference, so that a URL without a scheme ("//host:port/path")
  // parses, and fails below for its scheme like any other unsupported one.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return err("HTTP format error: " + parsed.error().message());
  const boost::urls::url_view& url = *parsed;
  Target target;
  target.tls = url.scheme_id() == boost::urls::scheme::wss;
  target.scheme_supported = target.tls || url.scheme_id() == boost::urls::scheme::ws;
  // An empty port ("host:") means the scheme's own, as no port does.
  const bool has_port = url.has_port() && !url.port().empty();
  // Without a port the scheme decides it, so an unknown scheme fails now;
  // with one it fails only once TCP is connected.
  if (!has_port && !target.scheme_supported) return err(std::string("URL error: URL scheme not supported"));
  if (!url.has_authority() || url.encoded_host().empty()) return err(std::string("URL error: No host name in the URL"));
  target.host = url.host_address();
  if (has_port) {
    auto port = port_of(url.port());
    if (!port) return err("URL error: invalid port number " + std::string(url.port()) + " (0 to 65535)");
    target.port = std::move(*port);
  } else {
    target.port = target.tls ? "443" : "80";
  }
  // Refused before any traffic; an unsupported scheme is still named first.
  if (auto fault = authority_fault(url)) {
    return err(target.scheme_supported ? std::move(*fault) : std::string("URL error: URL scheme not supported"));
  }
  target.host_header = std::string(url.encoded_host_and_port());
  target.path = std::string(url.encoded_target());
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  return target;
}

// A bound in seconds as the texts show it: "0.2", "10".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

std::chrono::steady_clock::duration duration_of(double seconds) {
  // Far beyond any real bound, and still inside the clock's range.
  constexpr double kLongest = 1e9;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongest)));
}

// What a failed handshake says, after "Communication error: ".
std::string handshake_failure(const error_code& ec, const websocket::response_type& response) {
  if (ec == websocket::error::upgrade_declined) {
    std::string reason(response.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(response.result()));
    return "HTTP error: " + std::to_string(response.result_int()) + " " + reason;
  }
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return "WebSocket protocol error: " + ec.message();
  }
  // An answer that is not the HTTP an upgrade needs breaks RFC 6455 as much
  // as a wrong accept key does.
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream) {
    return "WebSocket protocol error: " + ec.message();
  }
  if (tls::is_tls_error(ec)) return "TLS error: " + tls::error_text(ec);
  return "IO error: " + ec.message();
}

using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         Strand>;

// How a connection ends (see Connection::end).
enum class How {
  // We give up on it (the keep-alive went unanswered, a write failed):
  // nothing more is written or read, and the socket closes at once.
  close_now,
  // The application closes it: nothing more is written, the sender loop
  // wakes so that what is queued is dropped and every waiting request fails
  // now rather than after the closing handshake, which the caller then runs
  // (see close_gracefully), or the socket closes at once when the connection
  // was over already.
  closing_handshake,
  // The receiver loop saw the end (the gateway's close frame, a failed read,
  // a message it could not handle) or the end on our side: the socket is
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
  Connection(Socket socket, std::shared_ptr<ConnectionEnd> end_record)
      : ws(std::move(socket)),
        end_record(std::move(end_record)),
        keep_alive_timer(ws.get_executor()),
        pong_timer(ws.get_executor()) {}
  Connection(Socket socket, std::shared_ptr<ssl::context> tls_context, std::shared_ptr<ConnectionEnd> end_record)
      : tls_context(std::move(tls_context)),
        ws(std::move(socket), *this->tls_context),
        end_record(std::move(end_record)),
        keep_alive_timer(ws.get_executor()),
        pong_timer(ws.get_executor()) {}

  // Ends the connection as `how` says, for `reason` when there is one: the
  // first reason recorded stays (whichever end came first), the keep-alive
  // stops. With closing_handshake, returns whether the handshake is still to
  // run (the connection was open and had not ended); false otherwise.
  bool end(std::optional<std::string> reason, How how) {
    const bool ended_before = reason ? !end_record->set(std::move(*reason)) : end_record->ended();
    // The sender loop stops, and the receiver loop takes what a read then
    // gives as the end.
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

  // The keep-alive's pending wait completes at once and its chain ends (and
  // lets go of the connection, whose socket closes once nothing holds it).
  void stop_keep_alive() {
    keep_alive_stopped = true;
    keep_alive_timer.cancel();
    pong_timer.cancel();
  }

  bool over() const { return closing || end_record->ended(); }

  void close_socket() {
    error_code ignored;
    ws.socket().close(ignored);
  }

  std::shared_ptr<ssl::context> tls_context;  // wss:// only; outlives the stream
  WsStream ws;
  std::shared_ptr<ConnectionEnd> end_record;
  // Set when close() begins or the keep-alive gives up: the sender loop
  // stops, and the receiver loop takes what a read then gives as the end.
  bool closing = false;
  std::function<void()> wake_sender;  // wakes the sender loop's wait for the next message
  Timer keep_alive_timer;             // until the next ping
  Timer pong_timer;                   // until the pong is late; a pong cancels it
  bool pong_received = false;
  bool keep_alive_stopped = false;
};

// Loads the TLS context (wss://), resolves, connects and shakes hands within
// `open_timeout`; the description of the failure otherwise. Runs on the
// connection's strand, where the deadline closes what the attempt waits on.
asio::awaitable<std::optional<Result<std::shared_ptr<Connection>, std::string>>> open_connection(
    Strand strand, std::string url, ConnectOptions options, std::shared_ptr<ConnectionEnd> end) {
  auto target = parse_target(url);
  if (!target) co_return err(std::move(target).error());
  const auto open_timeout = options.open_timeout;
  std::optional<std::chrono::steady_clock::time_point> open_deadline;
  if (open_timeout) open_deadline = std::chrono::steady_clock::now() + duration_of(*open_timeout);
  auto timed_out = [&] {
    return "open timeout: the connection was not opened within " + seconds_text(*open_timeout) + " s";
  };

  std::shared_ptr<Connection> connection;
  if (target->tls) {
    // Before any traffic, so that a CA file that can't be loaded costs none.
    // Loaded on a thread of its own, which may block on the file: only
    // until the deadline for this connection.
    auto context = co_await tls::client_context(options, open_deadline);
    if (!context) co_return err(timed_out());
    if (!*context) co_return err(std::move(*context).error());
    connection = std::make_shared<Connection>(Socket(strand), std::move(*context).value(), std::move(end));
  } else {
    connection = std::make_shared<Connection>(Socket(strand), std::move(end));
  }
  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto expired = std::make_shared<bool>(false);
  Timer deadline(strand);
  if (open_deadline) {
    deadline.expires_at(*open_deadline);
    deadline.async_wait([expired, resolver, weak_connection = std::weak_ptr<Connection>(connection)](error_code ec) {
      if (ec) return;
      *expired = true;
      resolver->cancel();
      if (auto connection = weak_connection.lock()) connection->close_socket();
    });
  }
  // Whatever happens below (a failure, a cancellation), the deadline goes.
  struct StopDeadline {
    Timer& timer;
    ~StopDeadline() { timer.cancel(); }
  } stop_deadline{deadline};

  auto [resolve_ec, endpoints] = co_await resolver->async_resolve(target->host, target->port, as_result);
  if (*expired) co_return err(timed_out());
  throw_if_aborted(resolve_ec);
  if (resolve_ec) co_return err("IO error: " + resolve_ec.message());

  auto& socket = connection->ws.socket();
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, as_result);
  if (*expired) co_return err(timed_out());
  throw_if_aborted(connect_ec);
  if (connect_ec) co_return err("IO error: " + connect_ec.message());
  (void)endpoint;
  if (!target->scheme_supported) co_return err(std::string("URL error: URL scheme not supported"));

  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // one small message per request

  // wss://: the WebSocket handshake, and with it every byte of ours, goes
  // only to a peer that passed the TLS handshake (and its verification).
  if (TlsSocket* tls = connection->ws.tls()) {
    auto prepared = tls::prepare_session(tls->native_handle(), target->host, options.verify_certificate);
    if (!prepared) co_return err(std::move(prepared).error());
    auto [tls_ec] = co_await tls->async_handshake(ssl::stream_base::client, as_result);
    if (*expired) co_return err(timed_out());
    throw_if_aborted(tls_ec);
    if (tls_ec) co_return err(tls::handshake_failure(tls_ec, tls->native_handle()));
  }

  auto& ws = connection->ws;
  ws.visit([](auto& ws) {
    // Only the headers RFC 6455 asks for: no User-Agent, no subprotocol.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
    ws.read_message_max(kMaxMessageBytes);
    ws.auto_fragment(false);
  });

  websocket::response_type response;
  auto [handshake_ec] = co_await ws.async_handshake(response, target->host_header, target->path);
  if (*expired) co_return err(timed_out());
  throw_if_aborted(handshake_ec);
  if (handshake_ec) co_return err(handshake_failure(handshake_ec, response));
  co_return connection;
}

// The first part of a message is read into a small buffer: it is prepared
// before the read waits, and so is held for as long as the connection is
// idle. The rest of the message, there once the first part is, follows in
// larger parts.
constexpr std::size_t kFirstReadBytes = 256;
constexpr std::size_t kNextReadBytes = std::size_t{1} << 20;

// One read of the connection, as handle_message takes it. A read that our
// own side ended (close() or the keep-alive) gives a read error, which the
// receiver loop does not handle. The payload is read straight into the text
// it is handed on in.
asio::awaitable<ReadItem> read_message(Connection& connection) {
  auto& ws = connection.ws;
  std::string payload;
  // Unbounded here: the stream's message limit is the one that speaks.
  auto buffer = asio::dynamic_buffer(payload);
  error_code ec;
  for (std::size_t limit = kFirstReadBytes;; limit = kNextReadBytes) {
    std::tie(ec, std::ignore) = co_await ws.async_read_some(buffer, limit);
    if (ec || ws.is_message_done()) break;
  }
  if (connection.closing && ec) co_return err(ec.message());
  throw_if_aborted(ec);
  if (ec == websocket::error::closed) {
    protocol::WebSocketMessage::Close close;
    const auto& reason = ws.reason();
    if (reason.code != websocket::close_code::none) {
      close.frame = protocol::CloseFrame{static_cast<std::uint16_t>(reason.code),
                                       std::string(reason.reason.data(), reason.reason.size())};
    }
    co_return protocol::WebSocketMessage{std::move(close)};
  }
  if (ec) co_return err(tls::error_text(ec));
  if (ws.got_text()) co_return protocol::WebSocketMessage{protocol::WebSocketMessage::Text{std::move(payload)}};
  co_return protocol::WebSocketMessage{protocol::WebSocketMessage::Binary{std::move(payload)}};
}

// Why the connection ends with this read, when the read itself says so: the
// gateway's close frame, or a failed read.
std::optional<std::string> end_of_read(const ReadItem& item) {
  if (!item) return "the connection failed: " + item.error();
  const auto* close = std::get_if<protocol::WebSocketMessage::Close>(&item.value().v);
  if (!close) return std::nullopt;
  if (!close->frame) return std::string("the gateway closed the connection without a close code");
  std::string text = "the gateway closed the connection with code " + std::to_string(close->frame->code);
  if (!close->frame->reason.empty()) {
    text += " and reason ";
    json::append_quoted(text, close->frame->reason);
  }
  return text;
}

void log_line(log::Level level, const TokenRedactor& redactor, std::string line) {
  log::write(level, redactor.apply(std::move(line)));
}

// Writes the queued messages until the queue ends, a write fails (which
// ends the connection), the shutdown signal comes or the connection is
// closing. However it ends, it closes the queue (so later requests are
// refused at once), drops what is still queued and ends every waiting
// request with "no response".
asio::awaitable<void> sender_loop(OutgoingReceiver message_stream, std::shared_ptr<Connection> connection,
                                  std::shared_ptr<PendingRequests> operations, sync::ShutdownReceiver shutdown,
                                  std::shared_ptr<const TokenRedactor> redactor) {
  struct CleanUp {
    OutgoingReceiver& messages;
    PendingRequests& operations;
    ~CleanUp() {
      messages.close();
      while (messages.try_receive()) {
      }
      operations.clear();
    }
  } clean_up{message_stream, *operations};

  // The signal wakes a receive that waits for the next message.
  shutdown.on_fire([interrupter = message_stream.interrupter()] { interrupter.interrupt(); });
  std::minstd_rand coin(std::random_device{}());

  for (;;) {
    // A closing connection sends nothing more, not even what is queued.
    if (connection->closing) co_return;
    // When a message and the signal are both there, either may go first, by
    // a coin toss on purpose: the loop waits on both at once, and neither is
    // preferred, so that a caller can rely on neither order (a message
    // queued as the connection ends may or may not be written).
    if (shutdown.fired() && (!message_stream.has_item() || coin() % 2 == 0)) co_return;

    auto next = co_await message_stream.receive();
    if (std::holds_alternative<sync::QueueEnded>(next)) co_return;
    if (std::holds_alternative<sync::QueueInterrupted>(next)) continue;
    auto& message = std::get<protocol::WebSocketMessage>(next);

    if (log::enabled(log::Level::trace)) log_line(log::Level::trace, *redactor, "Sending message: " + message.diagnostic());
    std::string_view payload;
    if (auto* text = std::get_if<protocol::WebSocketMessage::Text>(&message.v)) {
      connection->ws.text(true);
      payload = text->text;
    } else if (auto* binary = std::get_if<protocol::WebSocketMessage::Binary>(&message.v)) {
      connection->ws.binary(true);
      payload = binary->bytes;
    } else {
      continue;  // only data messages are ever queued
    }
    connection->ws.fit_write_buffer(payload.size());
    auto [ec, written] = co_await connection->ws.async_write(asio::buffer(payload.data(), payload.size()));
    if (connection->closing) co_return;
    throw_if_aborted(ec);
    if (ec) {
      // The socket closes too: a gateway that keeps its side open would
      // otherwise hold the receiver loop's read, with no keep-alive left
      // to end it.
      connection->end(Error::send(tls::error_text(ec)).display(), How::close_now);
      co_return;
    }
  }
}

// Reads and handles everything the gateway sends until the connection ends
// or a message can't be handled, then records why and fires the shutdown
// signal.
asio::awaitable<void> receiver_loop(std::shared_ptr<Connection> connection, OutgoingSender sender,
                                    std::shared_ptr<PendingRequests> operations, sync::ShutdownSender shutdown,
                                    std::shared_ptr<const TokenRedactor> redactor) {
  auto& ws = connection->ws;
  // Pings are answered by Beast inside the read; they, and the pongs of the
  // keep-alive, show only here.
  ws.control_callback([redactor, keep_alive = connection.get()](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      keep_alive->pong_received = true;
      keep_alive->pong_timer.cancel();
    }
    if (!log::enabled(log::Level::trace)) return;
    std::string bytes(payload);
    protocol::WebSocketMessage message;
    if (kind == websocket::frame_type::ping) message.v = protocol::WebSocketMessage::Ping{std::move(bytes)};
    else if (kind == websocket::frame_type::pong) message.v = protocol::WebSocketMessage::Pong{std::move(bytes)};
    else return;  // the close frame comes back from the read itself
    log_line(log::Level::trace, *redactor, "Received message: " + message.diagnostic());
  });

  std::optional<std::string> reason;  // none when the end came from our side, which recorded why
  for (;;) {
    ReadItem item = co_await read_message(*connection);
    if (connection->closing) break;
    if (log::enabled(log::Level::trace)) log_line(log::Level::trace, *redactor, "Received message: " + diagnostic(item));
    auto ending = end_of_read(item);
    auto handled = handle_message(std::move(item), sender, *operations, *redactor);
    if (!handled) {
      if (log::enabled(log::Level::warn)) {
        log_line(log::Level::warn, *redactor, "message handler error, shutting down: " + handled.error().diagnostic());
      }
      reason = ending ? std::move(*ending) : handled.error().display();
      break;
    }
  }
  connection->end(std::move(reason), How::leave_socket);
  if (!shutdown.fire() && log::enabled(log::Level::warn)) {
    log_line(log::Level::warn, *redactor, Error::sender_shutdown("Couldn't shutdown sender").diagnostic());
  }
}

// The keep-alive's bounds, and the redactor of its log line.
struct KeepAliveSettings {
  double interval;
  std::optional<double> timeout;
  std::shared_ptr<const TokenRedactor> redactor;
};

// Pings the gateway every `interval` and, with a `timeout`, ends the
// connection when the pong is not back in time: a gateway whose process
// stopped or whose network went away answers nothing, and without this the
// waiting calls would wait for ever. Plain handlers on the connection's
// strand rather than a task: between pings a connection keeps only its two
// timers. stop_keep_alive() ends the chain (the pending wait completes
// aborted and lets go of the connection).
void keep_alive(std::shared_ptr<Connection> connection, std::shared_ptr<const KeepAliveSettings> settings);

void await_pong(std::shared_ptr<Connection> connection, std::shared_ptr<const KeepAliveSettings> settings) {
  connection->pong_timer.expires_after(duration_of(*settings->timeout));
  connection->pong_timer.async_wait([connection, settings](error_code) mutable {
    // A pong cancels the wait; so does the end of the keep-alive.
    if (connection->pong_received) return keep_alive(std::move(connection), std::move(settings));
    if (connection->keep_alive_stopped || connection->over()) return;
    std::string reason = "keep-alive timeout: no pong within " + seconds_text(*settings->timeout) + " s";
    if (log::enabled(log::Level::warn)) log_line(log::Level::warn, *settings->redactor, reason + ", shutting down");
    connection->end(std::move(reason), How::close_now);
  });
}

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

constexpr auto kCloseWait = std::chrono::seconds(5);

// The application's close, on the connection's strand: see
// ConnectionHandle::close().
asio::awaitable<void> close_gracefully(std::shared_ptr<Connection> connection) {
  if (connection->closing) co_return;  // a close, or the keep-alive's end, is under way
  if (!connection->end("the connection was closed by the application", How::closing_handshake)) co_return;

  Timer deadline(connection->ws.get_executor());
  deadline.expires_after(kCloseWait);
  deadline.async_wait([weak_connection = std::weak_ptr<Connection>(connection)](error_code ec) {
    if (ec) return;
    if (auto connection = weak_connection.lock()) connection->close_socket();
  });
  // Sends the close frame and reads until the gateway's comes back (then,
  // over TLS, sends close_notify).
  auto [ec] = co_await connection->ws.async_close(websocket::close_code::normal);
  (void)ec;  // the socket goes either way
  deadline.cancel();
  connection->close_socket();
}

asio::awaitable<void> close_on_strand(Strand strand, std::weak_ptr<Connection> weak_connection) {
  if (auto connection = weak_connection.lock()) {
    co_await asio::co_spawn(strand, close_gracefully(std::move(connection)), asio::use_awaitable);
  }
}

asio::awaitable<Result<GatewayGraphQLClient, PelorinError>> build_client(std::string url, std::string auth_token,
                                                                         ConnectOptions options) {
  auto spawner = co_await spawner::TaskSpawner::current();
  Strand strand = spawner.make_strand();
  auto end = std::make_shared<ConnectionEnd>();

  // On the connection's strand, where its open timeout acts.
  auto opened = co_await asio::co_spawn(strand, open_connection(strand, std::move(url), options, end),
                                        asio::use_awaitable);
  if (!*opened) co_return err(PelorinError(CommunicationError{std::move(*opened).error()}));
  std::shared_ptr<Connection> connection = std::move(*opened).value();

  auto operations = std::make_shared<PendingRequests>();
  auto [sender_sink, message_stream] = sync::make_bounded_queue<protocol::WebSocketMessage>();
  auto [shutdown_sender, shutdown_receiver] = sync::make_shutdown_signal();
  auto redactor = std::make_shared<const TokenRedactor>(auth_token);
  connection->wake_sender = [interrupter = message_stream.interrupter()] { interrupter.interrupt(); };

  // Every loop runs on the stream's strand.
  auto sender_handle = spawner.spawn_with_handle_on(
      strand, sender_loop(std::move(message_stream), connection, operations, std::move(shutdown_receiver), redactor));
  auto receiver_handle = spawner.spawn_with_handle_on(
      strand, receiver_loop(connection, sender_sink, operations, std::move(shutdown_sender), redactor));
  if (options.ping_interval) {
    auto settings = std::make_shared<const KeepAliveSettings>(
        KeepAliveSettings{*options.ping_interval, options.ping_timeout, redactor});
    asio::post(strand, [connection, settings]() mutable { keep_alive(std::move(connection), std::move(settings)); });
  }

  // Dropping the client closes the socket first: the loops' pending reads
  // and writes end at once, and nothing, Beast included, sends a close frame.
  std::weak_ptr<Connection> weak_connection = connection;
  auto close_connection = [strand, weak_connection] {
    asio::post(strand, [weak_connection] {
      if (auto connection = weak_connection.lock()) connection->end(std::nullopt, How::dropped);
    });
  };
  auto close = [strand, weak_connection] { return close_on_strand(strand, weak_connection); };
  auto inner = std::make_shared<ClientInner>(strand, std::move(receiver_handle), std::move(sender_handle),
                                             operations, std::move(end),
                                             std::move(close_connection), std::move(close));
  co_return GatewayGraphQLClient(std::move(inner), std::move(sender_sink), std::move(auth_token));
}

}  // namespace

boost::asio::awaitable<Result<GatewayGraphQLClient, PelorinError>> GatewayGraphQLClientBuilder::build(
    std::string_view url, std::string_view auth_token, ConnectOptions options) {
  return build_client(std::string(url), std::string(auth_token), options);
}

}  // namespace pelorin::client
