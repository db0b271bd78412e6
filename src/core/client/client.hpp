#pragma once
// GatewayGraphQLClient: the client of one gateway connection. It owns the
// connection's two background loops (sender and receiver, on one strand with
// the WebSocket stream) through their task handles; dropping the client
// cancels both and the socket closes without a close frame.
//
//   auto built = co_await client::GatewayGraphQLClientBuilder::new_().build(url, token);
//
// A request is made, queued and awaited in steps (prepare_request() and
// the rest below) by one caller with exclusive use of the client; the
// reply it awaits does not use the client.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/client/connect_options.hpp"
#include "core/error/client_error.hpp"
#include "core/error/pelorin_error.hpp"
#include "core/graphql/operation.hpp"
#include "core/graphql/response.hpp"
#include "core/log/log.hpp"
#include "core/protocol/websocket_message.hpp"
#include "core/result.hpp"
#include "core/spawner/task_spawner.hpp"
#include "core/sync/bounded_queue.hpp"
#include "core/sync/one_shot.hpp"

namespace pelorin::client {

// What the receiver loop hands to a waiting request: the raw GraphQL
// response, or the gateway's error text.
using Reply = Result<graphql::RawOperationResponse, std::string>;
using ReplyReceiver = sync::OneShotReceiver<Reply>;
using OutgoingSender = sync::QueueSender<protocol::WebSocketMessage>;

// The requests' token and its redactors (auth_token.hpp).
class AuthToken;
// The loops' task handles and the pending-request table (client_inner.hpp).
class ClientInner;
class ConnectionEnd;
class PendingRequests;
class TokenRedactor;

// The waiting side of one sent request. Dropped before its reply came (the
// caller was cancelled or gave up), it tells the pending-request table, which
// forgets the request at once and will drop its late answer.
class AwaitedReply {
 public:
  // `queued_position`: the request's place among the messages queued on
  // the connection (1 for the first), which tells whether it had left.
  AwaitedReply(ReplyReceiver reply, std::uint64_t id, std::weak_ptr<PendingRequests> table,
               std::shared_ptr<const ConnectionEnd> end, std::uint64_t queued_position);
  AwaitedReply(AwaitedReply&&) noexcept = default;
  AwaitedReply& operator=(AwaitedReply&&) = delete;
  ~AwaitedReply();

  // The reply, once notify_when_ready() has told it is there: "unknown: no
  // response" when the reply queue ends without one (caused by the
  // connection's end, if it has ended, with its Ending), a GatewayError for
  // the gateway's error text. The gateway's texts come as they are: the
  // facade redacts the token from its failures.
  Result<graphql::RawOperationResponse, Error> take() { return settle(reply_.take()); }

  // `notify(context)` is called once the reply is there or will never come
  // (see OneShotReceiver), and take() then gives it. False when that is so
  // already. cancel_notify() takes the request back: true when `notify`
  // will not be called.
  bool notify_when_ready(void (*notify)(void*), void* context) { return reply_.notify_when_ready(notify, context); }
  bool cancel_notify() { return reply_.cancel_notify(); }

  std::uint64_t id() const noexcept { return id_; }

 private:
  Result<graphql::RawOperationResponse, Error> settle(std::optional<Reply> item);

  ReplyReceiver reply_;
  std::uint64_t id_;
  std::weak_ptr<PendingRequests> table_;
  std::shared_ptr<const ConnectionEnd> end_;
  std::uint64_t queued_position_;
  bool settled_ = false;  // the reply queue has ended, with or without a reply
};

// A request registered under its identifier with its message made, not yet
// queued (GatewayGraphQLClient::prepare_request). Dropped unqueued, it
// leaves the pending-request table again: nobody will ask the gateway about
// its identifier.
class OutgoingRequest {
 public:
  OutgoingRequest(OutgoingRequest&& other) noexcept
      : table_(std::exchange(other.table_, nullptr)),
        id_(other.id_),
        message_(std::move(other.message_)),
        reply_(std::move(other.reply_)) {}
  OutgoingRequest& operator=(OutgoingRequest&&) = delete;
  ~OutgoingRequest();

  std::uint64_t id() const noexcept { return id_; }

 private:
  friend class GatewayGraphQLClient;
  OutgoingRequest(PendingRequests* table, std::uint64_t id, protocol::WebSocketMessage message, ReplyReceiver reply)
      : table_(table), id_(id), message_(std::move(message)), reply_(std::move(reply)) {}

  PendingRequests* table_;  // null once queued (or moved from)
  std::uint64_t id_;
  protocol::WebSocketMessage message_;
  ReplyReceiver reply_;
};

// Closing and watching a connection, from any thread, without exclusive use
// of its client.
class ConnectionHandle {
 public:
  ConnectionHandle() = default;
  explicit ConnectionHandle(std::shared_ptr<ClientInner> inner) : inner_(std::move(inner)) {}

  // Sends a close frame (1000), fails every waiting and queued request at
  // once (a queued one is never sent), waits up to 5 s for the gateway's
  // close frame and closes the socket. Harmless once closing or ended: it
  // then closes the socket, if still open, and returns.
  boost::asio::awaitable<void> close() const;

  // Closed by close() or ended for any other reason.
  bool closed() const noexcept;

  // The strand of the connection's stream and loops, if there is a
  // connection. A request made by a task on this strand reaches the sender
  // loop, and its answer comes back from the receiver loop, without a hop to
  // another strand (and so, often, to another thread).
  std::optional<spawner::Strand> strand() const;

 private:
  std::shared_ptr<ClientInner> inner_;
};

class GatewayGraphQLClient {
 public:
  GatewayGraphQLClient(std::shared_ptr<ClientInner> inner, OutgoingSender sender_sink,
                       std::shared_ptr<AuthToken> auth_token);
  GatewayGraphQLClient(GatewayGraphQLClient&&) noexcept = default;
  GatewayGraphQLClient& operator=(GatewayGraphQLClient&&) noexcept = default;
  GatewayGraphQLClient(const GatewayGraphQLClient&) = delete;
  GatewayGraphQLClient& operator=(const GatewayGraphQLClient&) = delete;
  ~GatewayGraphQLClient();

  // A request's steps, for a caller that has exclusive use of the client
  // (the facade's call object): prepare_request() uses up the next
  // identifier, registers the request and makes its message;
  // try_queue_request() queues it when the
  // sender loop can take it now, else yields nothing; then
  // queue_request_then() waits for room and queues it (dropping the request
  // meanwhile gives it up), and after_waiting_to_queue() takes its outcome.
  // Each fails with Send when the connection's sender loop has ended ("send
  // failed because receiver is gone").
  // `document_json`, when given, is `document` as a JSON string, quotes
  // included (QueryOperation::get_document_json).
  Result<OutgoingRequest, Error> prepare_request(std::string_view document, graphql::Json variables,
                                                 std::string_view document_json = {});
  std::optional<Result<AwaitedReply, Error>> try_queue_request(OutgoingRequest& request);
  Result<AwaitedReply, Error> after_waiting_to_queue(OutgoingRequest& request, bool queued_now);
  // Waits for room: `handler(error_code)` runs once, never inline, on its
  // associated executor. Then after_waiting_to_queue(request, !ec) takes the outcome,
  // unless ec is operation_aborted: the handler's associated cancellation
  // slot was emitted first, and nothing was queued.
  template <class Handler>
  void queue_request_then(OutgoingRequest& request, Handler&& handler) {
    sender_sink_.send_then(std::move(request.message_), std::forward<Handler>(handler));
  }

  ConnectionHandle connection() const { return ConnectionHandle(inner_); }

  // Later requests carry `token`; one being made meanwhile carries either.
  // From any thread, also while another uses the client; harmless once the
  // connection has ended.
  void set_auth_token(std::string_view token);

  // What keeps every token this client has carried out of failures
  // (TokenRedactor::for_failures); the connection's log lines hide them too.
  const TokenRedactor& failure_redactor() const;

  // How the connection's log lines name it; null without a connection.
  std::shared_ptr<const log::Peer> peer() const;

 private:
  // The request is on the sender loop's queue: it is the caller's to await.
  AwaitedReply queued(OutgoingRequest& request);
  // The failure of a request that the sender loop, gone, could not take.
  Error receiver_gone() const;

  std::shared_ptr<ClientInner> inner_;
  OutgoingSender sender_sink_;
  std::uint64_t next_request_id_ = 0;
  std::uint64_t messages_queued_ = 0;  // on the connection, by this client alone
  std::shared_ptr<AuthToken> auth_token_;
};

class GatewayGraphQLClientBuilder {
 public:
  static GatewayGraphQLClientBuilder new_() { return {}; }

  // Opens the WebSocket connection to `url` and starts the loops on the
  // runtime that runs the calling task. Set-up failures are
  // CommunicationErrors ("Communication error: IO error: Connection refused").
  // Both texts are copied before the first suspension.
  boost::asio::awaitable<Result<GatewayGraphQLClient, PelorinError>> build(std::string_view url,
                                                                           std::string_view auth_token,
                                                                           ConnectOptions options = {});
};

}  // namespace pelorin::client
