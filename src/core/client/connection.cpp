// The gateway connection: opening the WebSocket, building the client, and
// the sender and receiver loops that carry its messages. All Beast code of
// the client is in this file.

#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include "core/client/client.hpp"
#include "core/client/client_inner.hpp"
#include "core/client/message_handler.hpp"
#include "core/client/pending_requests.hpp"
#include "core/client/token_redactor.hpp"
#include "core/log/log.hpp"
#include "core/spawner/task_spawner.hpp"
#include "core/sync/shutdown_signal.hpp"

namespace pelorin::client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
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

using WsStream = websocket::stream<Socket>;
using OutgoingReceiver = sync::QueueReceiver<protocol::WebSocketMessage>;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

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

Result<Target, std::string> parse_target(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return err("HTTP format error: " + parsed.error().message());
  const boost::urls::url_view& url = *parsed;
  Target target;
  target.tls = url.scheme_id() == boost::urls::scheme::wss;
  target.scheme_supported = target.tls || url.scheme_id() == boost::urls::scheme::ws;
  // Without a port the scheme decides it, so an unknown scheme fails now;
  // with one it fails only once TCP is connected.
  if (!url.has_port() && !target.scheme_supported) return err(std::string("URL error: URL scheme not supported"));
  if (!url.has_authority() || url.encoded_host().empty()) return err(std::string("URL error: No host name in the URL"));
  target.host = url.host_address();
  target.port = url.has_port() ? std::string(url.port()) : (target.tls ? "443" : "80");
  target.host_header = std::string(url.encoded_host_and_port());
  target.path = std::string(url.encoded_target());
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  return target;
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
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream) {
    return "HTTP format error: " + ec.message();
  }
  return "IO error: " + ec.message();
}

// The stream the two loops share. Beast allows one read and one write in
// progress at once; both loops run on the stream's strand.
struct Connection {
  explicit Connection(Socket socket) : ws(std::move(socket)) {}
  WsStream ws;
};

// Resolves, connects and shakes hands; the description of the failure
// otherwise.
asio::awaitable<Result<std::shared_ptr<Connection>, std::string>> open_connection(Strand strand,
                                                                                  std::string url) {
  auto target = parse_target(url);
  if (!target) co_return err(std::move(target).error());

  tcp::resolver resolver(strand);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target->host, target->port, as_result);
  throw_if_aborted(resolve_ec);
  if (resolve_ec) co_return err("IO error: " + resolve_ec.message());

  Socket socket(strand);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, as_result);
  throw_if_aborted(connect_ec);
  if (connect_ec) co_return err("IO error: " + connect_ec.message());
  (void)endpoint;
  if (!target->scheme_supported) co_return err(std::string("URL error: URL scheme not supported"));
  if (target->tls) co_return err(std::string("URL error: TLS support not compiled in"));

  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // one small message per request

  auto connection = std::make_shared<Connection>(std::move(socket));
  auto& ws = connection->ws;
  // Only the headers RFC 6455 asks for: no User-Agent, no subprotocol.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
  ws.read_message_max(kMaxMessageBytes);
  ws.auto_fragment(false);

  websocket::response_type response;
  auto [handshake_ec] = co_await ws.async_handshake(response, target->host_header, target->path, as_result);
  throw_if_aborted(handshake_ec);
  if (handshake_ec) co_return err(handshake_failure(handshake_ec, response));
  co_return connection;
}

// One read of the connection, as handle_message takes it.
asio::awaitable<ReadItem> read_message(WsStream& ws, beast::flat_buffer& buffer) {
  auto [ec, size] = co_await ws.async_read(buffer, as_result);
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
  if (ec) co_return err(ec.message());
  std::string payload = beast::buffers_to_string(buffer.data());
  buffer.consume(size);
  if (ws.got_text()) co_return protocol::WebSocketMessage{protocol::WebSocketMessage::Text{std::move(payload)}};
  co_return protocol::WebSocketMessage{protocol::WebSocketMessage::Binary{std::move(payload)}};
}

void log_line(log::Level level, const TokenRedactor& redactor, std::string line) {
  log::write(level, redactor.apply(std::move(line)));
}

// Writes the queued messages until the queue ends, a write fails or the
// shutdown signal comes. However it ends, it closes the queue (so later
// requests are refused at once), drops what is still queued and ends every
// waiting request with "no response".
asio::awaitable<Status<Error>> sender_loop(OutgoingReceiver message_stream, std::shared_ptr<Connection> connection,
                                           std::shared_ptr<PendingRequests> operations,
                                           sync::ShutdownReceiver shutdown,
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
    // When a message and the signal are both there, either may go first.
    if (shutdown.fired() && (!message_stream.has_item() || coin() % 2 == 0)) co_return ok_v;

    auto next = co_await message_stream.receive();
    if (std::holds_alternative<sync::QueueEnded>(next)) co_return ok_v;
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
    auto [ec, written] = co_await connection->ws.async_write(asio::buffer(payload.data(), payload.size()), as_result);
    throw_if_aborted(ec);
    if (ec) co_return err(Error::send(ec.message()));
  }
}

// Reads and handles everything the gateway sends until the connection ends
// or a message can't be handled, then fires the shutdown signal.
asio::awaitable<Status<Error>> receiver_loop(std::shared_ptr<Connection> connection, OutgoingSender sender,
                                             std::shared_ptr<PendingRequests> operations,
                                             sync::ShutdownSender shutdown,
                                             std::shared_ptr<const TokenRedactor> redactor) {
  auto& ws = connection->ws;
  // Pings are answered by Beast inside the read; they show only here.
  ws.control_callback([redactor](websocket::frame_type kind, beast::string_view payload) {
    if (!log::enabled(log::Level::trace)) return;
    std::string bytes(payload);
    protocol::WebSocketMessage message;
    if (kind == websocket::frame_type::ping) message.v = protocol::WebSocketMessage::Ping{std::move(bytes)};
    else if (kind == websocket::frame_type::pong) message.v = protocol::WebSocketMessage::Pong{std::move(bytes)};
    else return;  // the close frame comes back from the read itself
    log_line(log::Level::trace, *redactor, "Received message: " + message.diagnostic());
  });

  beast::flat_buffer buffer;
  for (;;) {
    ReadItem item = co_await read_message(ws, buffer);
    if (log::enabled(log::Level::trace)) log_line(log::Level::trace, *redactor, "Received message: " + diagnostic(item));
    auto handled = handle_message(std::move(item), sender, *operations, *redactor);
    if (!handled) {
      if (log::enabled(log::Level::warn)) {
        log_line(log::Level::warn, *redactor, "message handler error, shutting down: " + handled.error().diagnostic());
      }
      break;
    }
  }
  if (!shutdown.fire()) co_return err(Error::sender_shutdown("Couldn't shutdown sender"));
  co_return ok_v;
}

asio::awaitable<Result<GatewayGraphQLClient, PelorinError>> build_client(std::string url, std::string auth_token) {
  auto spawner = co_await spawner::TaskSpawner::current();
  Strand strand = spawner.make_strand();

  auto opened = co_await open_connection(strand, std::move(url));
  if (!opened) co_return err(PelorinError(CommunicationError{std::move(opened).error()}));
  std::shared_ptr<Connection> connection = std::move(opened).value();

  auto operations = std::make_shared<PendingRequests>();
  auto [sender_sink, message_stream] = sync::make_bounded_queue<protocol::WebSocketMessage>();
  auto [shutdown_sender, shutdown_receiver] = sync::make_shutdown_signal();
  auto redactor = std::make_shared<const TokenRedactor>(auth_token);

  // Both loops run on the stream's strand.
  auto sender_handle = spawner.spawn_with_handle_on(
      strand, sender_loop(std::move(message_stream), connection, operations, std::move(shutdown_receiver), redactor));
  auto receiver_handle = spawner.spawn_with_handle_on(
      strand, receiver_loop(connection, sender_sink, operations, std::move(shutdown_sender), redactor));

  // Dropping the client closes the socket first: the loops' pending reads
  // and writes end at once, and nothing, Beast included, sends a close frame.
  std::weak_ptr<Connection> weak_connection = connection;
  auto close_connection = [strand, weak_connection] {
    asio::post(strand, [weak_connection] {
      if (auto connection = weak_connection.lock()) {
        error_code ignored;
        beast::get_lowest_layer(connection->ws).close(ignored);
      }
    });
  };
  auto inner = std::make_shared<ClientInner>(std::move(receiver_handle), std::move(sender_handle), operations,
                                             std::move(close_connection));
  co_return GatewayGraphQLClient(std::move(inner), std::move(sender_sink), std::move(auth_token));
}

}  // namespace

boost::asio::awaitable<Result<GatewayGraphQLClient, PelorinError>> GatewayGraphQLClientBuilder::build(
    std::string_view url, std::string_view auth_token) {
  return build_client(std::string(url), std::string(auth_token));
}

}  // namespace pelorin::client
