// The gateway connection: building the client over an opened connection
// and its loops, and the ways the client ends it. The connection itself is
// in connection/: its stream (stream.hpp, with Beast's code for ws:// and
// wss:// in stream_plain.cpp and stream_tls.cpp), opening it (open.cpp), its
// loops (loops.cpp), its keep-alive (keep_alive.cpp) and its end
// (ending.cpp).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/client/auth_token.hpp"
#include "core/client/client.hpp"
#include "core/client/client_inner.hpp"
#include "core/client/connection/connection.hpp"
#include "core/client/connection/direct_writer.hpp"
#include "core/client/connection/keep_alive.hpp"
#include "core/client/connection/loops.hpp"
#include "core/client/connection/open.hpp"
#include "core/client/connection_end.hpp"
#include "core/client/pending_requests.hpp"
#include "core/client/token_redactor.hpp"
#include "core/log/log.hpp"
#include "core/spawner/task_spawner.hpp"
#include "core/sync/bounded_queue.hpp"
#include "core/sync/shutdown_signal.hpp"

namespace pelorin::client {

namespace {

namespace asio = boost::asio;
using conn::Connection;
using conn::How;
using conn::KeepAliveSettings;
using conn::Strand;

asio::awaitable<void> close_on_strand(Strand strand, std::weak_ptr<Connection> weak_connection) {
  if (auto connection = weak_connection.lock()) {
    co_await asio::co_spawn(strand, conn::close_gracefully(std::move(connection)), asio::use_awaitable);
  }
}

asio::awaitable<Result<GatewayGraphQLClient, PelorinError>> build_client(std::string url, std::string auth_token,
                                                                         ConnectOptions options) {
  auto spawner = co_await spawner::TaskSpawner::current();
  Strand strand = spawner.make_strand();
  auto end = std::make_shared<ConnectionEnd>();

  // On the connection's strand, where its open timeout acts.
  auto opened = co_await asio::co_spawn(strand, conn::open_connection(strand, std::move(url), options, end),
                                        asio::use_awaitable);
  if (!*opened) {
    conn::OpenFailure failure = std::move(*opened).error();
    co_return err(PelorinError::connect_failed(std::move(failure.text), failure.failure));
  }
  std::shared_ptr<Connection> connection = std::move(*opened).value();

  auto operations = std::make_shared<PendingRequests>();
  auto [sender_sink, message_stream] = sync::make_bounded_queue<protocol::WebSocketMessage>();
  auto [shutdown_sender, shutdown_receiver] = sync::make_shutdown_signal();
  auto token = std::make_shared<AuthToken>(auth_token);
  // Learns each later token of the client's (AuthToken::replace).
  std::shared_ptr<const TokenRedactor> redactor = token->log_redactor();
  connection->wake_sender = [interrupter = message_stream.interrupter()] { interrupter.interrupt(); };
  connection->redactor = redactor;
  connection->close_timeout = options.close_timeout;
  if (log::enabled(log::Level::info)) {
    // The address connected to too, when the name does not say it.
    const std::string& label = connection->peer->label;
    std::string named = label == connection->address ? label : label + " (" + connection->address + ")";
    log::write(log::Level::info, "connection to " + named + " opened (" + (connection->tls_context ? "wss" : "ws") + ")",
               {"connect", connection->peer});
  }

  if (log::observed()) {
    connection->observed_open = true;
    log::observe({log::Event::Kind::connection_opened, std::chrono::system_clock::now(), connection->peer,
                  std::nullopt, nullptr, false, {}});
  }

  // Every loop runs on the stream's strand.
  auto sender_handle = spawner.spawn_with_handle_on(
      strand, conn::sender_loop(std::move(message_stream), connection, operations, std::move(shutdown_receiver), redactor));
  auto receiver_handle = spawner.spawn_with_handle_on(
      strand, conn::receiver_loop(connection, sender_sink, operations, std::move(shutdown_sender), redactor));
  if (options.ping_interval) {
    auto settings = std::make_shared<const KeepAliveSettings>(
        KeepAliveSettings{*options.ping_interval, options.ping_timeout});
    asio::post(strand, [connection, settings]() mutable { conn::keep_alive(std::move(connection), std::move(settings)); });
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
  inner->peer = connection->peer;
  if (connection->gate) {
    connection->gate->set_descriptor(connection->ws.socket().native_handle());
    inner->direct_writer = std::make_shared<conn::DirectWriter>(connection);
  }
  co_return GatewayGraphQLClient(std::move(inner), std::move(sender_sink), std::move(token));
}

}  // namespace

boost::asio::awaitable<Result<GatewayGraphQLClient, PelorinError>> GatewayGraphQLClientBuilder::build(
    std::string_view url, std::string_view auth_token, ConnectOptions options) {
  return build_client(std::string(url), std::string(auth_token), options);
}

}  // namespace pelorin::client
