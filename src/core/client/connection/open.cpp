// Opening a gateway connection: the URL's target (parse_target), the TLS
// context, resolving, connecting, and the TLS and WebSocket handshakes, each
// failure told as what failed where it fails (OpenFailure).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/host_type.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include "core/client/connection/open.hpp"
#include "core/client/tls.hpp"
#include "core/client/tls_contexts.hpp"
#include "core/json/quoted.hpp"

namespace pelorin::client::conn {

namespace {

namespace http = boost::beast::http;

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

// A host and port as log lines show them: "127.0.0.1:8080", "[::1]:8080".
std::string host_port_text(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// How the connection's log lines name it: by the name given, else by its
// URL's host and port.
std::shared_ptr<const log::Peer> peer_of(const Target& target, const std::optional<std::string>& name) {
  auto peer = std::make_shared<log::Peer>();
  peer->host = target.host;
  peer->port = static_cast<std::uint16_t>(std::stoul(target.port));  // checked by port_of
  peer->name = name;
  peer->label = name ? *name : host_port_text(peer->host, peer->port);
  return peer;
}

// How a failed WebSocket handshake fails the opening.
OpenFailure handshake_failure(const error_code& ec, const websocket::response_type& response) {
  if (ec == websocket::error::upgrade_declined) {
    beast::string_view reason = response.reason();
    if (reason.empty()) reason = http::obsolete_reason(response.result());
    return OpenFailure::http_refused(response.result_int(), std::string_view(reason.data(), reason.size()));
  }
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    return OpenFailure::protocol(ec);
  }
  // An answer that is not the HTTP an upgrade needs breaks RFC 6455 as much
  // as a wrong accept key does.
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream) {
    return OpenFailure::protocol(ec);
  }
  if (tls::is_tls_error(ec)) return OpenFailure::tls("TLS error: " + tls::error_text(ec), tls::network_failure(ec));
  return OpenFailure::io(ec);
}

using Opened = std::optional<Result<std::shared_ptr<Connection>, OpenFailure>>;

// Opens the connection to a target the URL gave.
asio::awaitable<Opened> open_target(Strand strand, const Target* target, ConnectOptions options,
                                    std::shared_ptr<ConnectionEnd> end) {
  const auto open_timeout = options.open_timeout;
  std::optional<std::chrono::steady_clock::time_point> open_deadline;
  if (open_timeout) open_deadline = std::chrono::steady_clock::now() + duration_of(*open_timeout);
  auto timed_out = [&] { return OpenFailure::timeout(*open_timeout); };

  std::shared_ptr<Connection> connection;
  if (target->tls) {
    // Before any traffic, so that a CA file that can't be loaded costs none.
    // Loaded on a thread of its own, which may block on the file: only
    // until the deadline for this connection.
    auto context = co_await tls::client_context(options, open_deadline);
    if (!context) co_return err(timed_out());
    if (!*context) co_return err(OpenFailure::tls(std::move(*context).error(), false));
    connection = std::make_shared<Connection>(Socket(strand), std::move(*context).value(), std::move(end));
  } else {
    connection = std::make_shared<Connection>(Socket(strand), std::move(end));
  }
  connection->peer = peer_of(*target, options.name);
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
  if (resolve_ec) co_return err(OpenFailure::io(resolve_ec));

  auto& socket = connection->ws.socket();
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, as_result);
  if (*expired) co_return err(timed_out());
  throw_if_aborted(connect_ec);
  if (connect_ec) co_return err(OpenFailure::io(connect_ec));
  connection->address = host_port_text(endpoint.address().to_string(), endpoint.port());
  if (!target->scheme_supported) co_return err(OpenFailure::url("URL error: URL scheme not supported"));

  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // one small message per request

  // wss://: the WebSocket handshake, and with it every byte of ours, goes
  // only to a peer that passed the TLS handshake (and its verification).
  auto& ws = connection->ws;
  if (SSL* session = ws.tls_session()) {
    auto prepared = tls::prepare_session(session, target->host, options.verify_certificate);
    if (!prepared) co_return err(OpenFailure::tls(std::move(prepared).error(), false));
    auto [tls_ec] = co_await ws.async_tls_handshake();
    if (*expired) co_return err(timed_out());
    throw_if_aborted(tls_ec);
    if (tls_ec) {
      auto text = tls::handshake_failure(tls_ec, session);
      co_return err(text ? OpenFailure::tls(std::move(*text), tls::network_failure(tls_ec)) : OpenFailure::io(tls_ec));
    }
  }

  // Received messages may carry up to max_message_size (64 MiB unless told
  // otherwise). Beast has no separate limit per frame: every frame counts
  // against this message limit, so a single frame may be as large as a
  // whole message.
  ws.set_client_options(options.max_message_size);

  websocket::response_type response;
  auto [handshake_ec] = co_await ws.async_handshake(response, target->host_header, target->path);
  if (*expired) co_return err(timed_out());
  throw_if_aborted(handshake_ec);
  if (handshake_ec) co_return err(handshake_failure(handshake_ec, response));
  co_return connection;
}

// The port the resolver is given, as a number.
std::uint16_t port_number(const std::string& digits) {
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return static_cast<std::uint16_t>(value);
}

}  // namespace

asio::awaitable<Opened> open_connection(Strand strand, std::string url, ConnectOptions options,
                                        std::shared_ptr<ConnectionEnd> end) {
  auto target = parse_target(url);
  if (!target) co_return err(OpenFailure::url(std::move(target).error()));
  Opened opened = co_await open_target(strand, &*target, options, std::move(end));
  // Each failure from here on tells where it tried.
  if (opened && !*opened) {
    ConnectFailure& failure = opened->error().failure;
    failure.host = target->host;
    failure.port = port_number(target->port);
  }
  co_return opened;
}

}  // namespace pelorin::client::conn
