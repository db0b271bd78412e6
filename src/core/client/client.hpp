#pragma once
// GatewayGraphQLClient: the client of one gateway connection. It owns the
// connection's two background loops (sender and receiver, on one strand with
// the WebSocket stream) through their task handles; dropping the client
// cancels both and the socket closes without a close frame.
//
//   auto built = co_await client::GatewayGraphQLClientBuilder::new_().build(url, token);
//   auto pending = co_await built->graphql_query(QueryOperation<Q>(vars));
//   auto response = co_await std::move(pending->result);
//
// graphql_query needs exclusive use of the client while it runs; `result`
// does not use the client and may be awaited later, on any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/client/error.hpp"
#include "core/error/pelorin_error.hpp"
#include "core/graphql/operation.hpp"
#include "core/graphql/response.hpp"
#include "core/protocol/websocket_message.hpp"
#include "core/result.hpp"
#include "core/sync/bounded_queue.hpp"
#include "core/sync/one_shot.hpp"

namespace pelorin::client {

// What the receiver loop hands to a waiting request: the raw GraphQL
// response, or the gateway's error text.
using Reply = Result<graphql::RawOperationResponse, std::string>;
using ReplyReceiver = sync::OneShotReceiver<Reply>;
using OutgoingSender = sync::QueueSender<protocol::WebSocketMessage>;

// The loops' task handles and the pending-request table (client.cpp).
class ClientInner;

template <graphql::GraphQLOperation Op>
struct PendingGraphQLRequest {
  std::uint64_t id;
  // Starts when awaited; yields once.
  boost::asio::awaitable<Result<typename Op::Response, Error>> result;
};

namespace detail {
// Waits for the reply: "unknown: no response" when the reply queue ends
// without one, a GatewayError for the gateway's error text.
boost::asio::awaitable<Result<graphql::RawOperationResponse, Error>> await_reply(ReplyReceiver reply);

template <graphql::GraphQLOperation Op>
boost::asio::awaitable<Result<typename Op::Response, Error>> await_response(ReplyReceiver reply, Op operation) {
  auto raw = co_await await_reply(std::move(reply));
  if (!raw) co_return err(std::move(raw).error());
  auto typed = operation.decode(std::move(raw).value());
  if (!typed) co_return err(Error::decode(std::move(typed).error()));
  co_return std::move(typed).value();
}
}  // namespace detail

class GatewayGraphQLClient {
 public:
  GatewayGraphQLClient(std::shared_ptr<ClientInner> inner, OutgoingSender sender_sink, std::string auth_token);
  GatewayGraphQLClient(GatewayGraphQLClient&&) noexcept = default;
  GatewayGraphQLClient& operator=(GatewayGraphQLClient&&) noexcept = default;
  GatewayGraphQLClient(const GatewayGraphQLClient&) = delete;
  GatewayGraphQLClient& operator=(const GatewayGraphQLClient&) = delete;
  ~GatewayGraphQLClient();

  // Registers the request under the next identifier and queues its message;
  // finishes once it is queued. Fails with Send when the connection's sender
  // loop has ended ("send failed because receiver is gone").
  template <graphql::GraphQLOperation Op>
  boost::asio::awaitable<Result<PendingGraphQLRequest<Op>, Error>> graphql_query(Op operation) {
    auto sent = co_await send_request(operation.get_document(), operation.get_variables());
    if (!sent) co_return err(std::move(sent).error());
    std::uint64_t id = sent->id;
    co_return PendingGraphQLRequest<Op>{id, detail::await_response(std::move(sent->reply), std::move(operation))};
  }

 private:
  struct SentRequest {
    std::uint64_t id;
    ReplyReceiver reply;
  };
  boost::asio::awaitable<Result<SentRequest, Error>> send_request(std::string_view document,
                                                                  graphql::Json variables);

  std::shared_ptr<ClientInner> inner_;
  OutgoingSender sender_sink_;
  std::uint64_t next_request_id_ = 0;
  std::string auth_token_;
};

class GatewayGraphQLClientBuilder {
 public:
  static GatewayGraphQLClientBuilder new_() { return {}; }

  // Opens the WebSocket connection to `url` and starts the loops on the
  // runtime that runs the calling task. Set-up failures are
  // CommunicationErrors ("Communication error: IO error: Connection refused").
  // Both texts are copied before the first suspension.
  boost::asio::awaitable<Result<GatewayGraphQLClient, PelorinError>> build(std::string_view url,
                                                                           std::string_view auth_token);
};

}  // namespace pelorin::client
