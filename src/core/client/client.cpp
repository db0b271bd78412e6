#include "core/client/client.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "core/client/auth_token.hpp"
#include "core/client/client_inner.hpp"
#include "core/client/connection/direct_writer.hpp"
#include "core/client/connection_end.hpp"
#include "core/client/message_handler.hpp"
#include "core/client/pending_requests.hpp"
#include "core/client/token_redactor.hpp"
#include "core/log/log.hpp"
#include "core/protocol/message.hpp"

namespace pelorin::client {

namespace {
constexpr std::string_view kReceiverGone = "send failed because receiver is gone";
}  // namespace

GatewayGraphQLClient::GatewayGraphQLClient(std::shared_ptr<ClientInner> inner, OutgoingSender sender_sink,
                                           std::shared_ptr<AuthToken> auth_token)
    : inner_(std::move(inner)), sender_sink_(std::move(sender_sink)), auth_token_(std::move(auth_token)) {}

GatewayGraphQLClient::~GatewayGraphQLClient() = default;

void GatewayGraphQLClient::set_auth_token(std::string_view token) { auth_token_->replace(token); }

const TokenRedactor& GatewayGraphQLClient::failure_redactor() const { return auth_token_->failure_redactor(); }

Error GatewayGraphQLClient::receiver_gone() const {
  return Error::send(std::string(kReceiverGone))
      .with_own_text()
      .with_cause(inner_->end->reason())
      .with_ending({inner_->end->close_code(), false});
}

Result<OutgoingRequest, Error> GatewayGraphQLClient::prepare_request(std::string_view document,
                                                                     graphql::Json variables,
                                                                     std::string_view document_json) {
  // Every call uses up an identifier, also one that fails below.
  const std::uint64_t id = next_request_id_++;
  PendingRequests* operations = inner_ ? inner_->operations.get() : nullptr;
  // Refused before it left: the gateway never saw it.
  if (!operations) return err(Error::send(std::string(kReceiverGone)).with_own_text().with_ending({}));

  // The token as it is now: a replacement from now on is for later requests.
  const std::shared_ptr<const AuthToken::Current> token = auth_token_->current_with_json();
  protocol::MessageToGateway::GraphQL graphql_request{token->text, id, document, std::move(variables),
                                                      token->json, document_json};
  auto message = protocol::json_message(protocol::MessageToGateway{std::move(graphql_request)});
  if (!message) return err(Error::send(message.error().display()));

  auto [reply_sender, reply] = sync::make_one_shot<Reply>();
  operations->insert(id, std::move(reply_sender));
  // From here on the request leaves the table again unless it gets queued
  // (also when its caller is cancelled while waiting for room in the queue).
  return OutgoingRequest(operations, id, std::move(message).value(), std::move(reply));
}

std::optional<Result<AwaitedReply, Error>> GatewayGraphQLClient::try_queue_request(OutgoingRequest& request) {
  // Mostly the sender loop waits for the next message, and nothing is
  // being written: over ws://, a request with no other waiting for its
  // answer is written from here. Requests made while others are out
  // (max_in_flight above 1) go to the sender loop, which writes those
  // queued meanwhile together, and the caller's thread goes on at once.
  // Otherwise it is queued at once, without a suspension.
  if (inner_ && inner_->direct_writer && inner_->operations->only(request.id_) && sender_sink_.idle() &&
      inner_->direct_writer->try_write(request.message_)) {
    return queued(request);
  }
  switch (sender_sink_.try_send(request.message_)) {
    case OutgoingSender::TrySend::kQueued:
      return queued(request);
    case OutgoingSender::TrySend::kRefused:
      return err(receiver_gone());
    case OutgoingSender::TrySend::kBusy:
      break;
  }
  return std::nullopt;
}

Result<AwaitedReply, Error> GatewayGraphQLClient::after_waiting_to_queue(OutgoingRequest& request, bool queued_now) {
  if (!queued_now) return err(receiver_gone());
  return queued(request);
}

AwaitedReply GatewayGraphQLClient::queued(OutgoingRequest& request) {
  request.table_ = nullptr;  // it stays in the table: the sender loop has it
  // One caller at a time queues (exclusive use), so this is its place in the queue.
  const std::uint64_t position = ++messages_queued_;
  return AwaitedReply(std::move(request.reply_), request.id_, inner_->operations, inner_->end, position);
}

OutgoingRequest::~OutgoingRequest() {
  if (table_) table_->remove(id_);
}

AwaitedReply::AwaitedReply(ReplyReceiver reply, std::uint64_t id, std::weak_ptr<PendingRequests> table,
                           std::shared_ptr<const ConnectionEnd> end, std::uint64_t queued_position)
    : reply_(std::move(reply)),
      id_(id),
      table_(std::move(table)),
      end_(std::move(end)),
      queued_position_(queued_position) {}

AwaitedReply::~AwaitedReply() {
  if (!reply_ || settled_) return;  // moved from, or done
  if (auto table = table_.lock()) table->abandon(id_);
}

Result<graphql::RawOperationResponse, Error> AwaitedReply::settle(std::optional<Reply> item) {
  settled_ = true;
  if (!item) {
    auto reason = end_ ? end_->reason() : std::nullopt;
    // Without an end, the answer came and carried neither a result nor an error.
    if (!reason) return err(Error::unknown("no response").with_own_text());
    return err(Error::unknown("no response")
                   .with_own_text()
                   .with_cause(std::move(reason))
                   .with_ending({end_->close_code(), end_->written(queued_position_)}));
  }
  if (!item->ok()) return err(Error::gateway_error(std::move(*item).error()));
  return std::move(*item).value();
}

boost::asio::awaitable<void> ConnectionHandle::close() const {
  if (inner_ && inner_->close_gracefully) co_await inner_->close_gracefully();
}

std::optional<spawner::Strand> ConnectionHandle::strand() const {
  if (!inner_) return std::nullopt;
  return inner_->strand;
}

bool ConnectionHandle::closed() const noexcept { return !inner_ || inner_->end->ended(); }

std::shared_ptr<const log::Peer> GatewayGraphQLClient::peer() const { return inner_ ? inner_->peer : nullptr; }

Status<Error> handle_message(ReadItem msg, const OutgoingSender& /*sender*/, PendingRequests& operations,
                             const std::shared_ptr<const log::Peer>& peer) {
  if (!msg) return err(Error::decode(std::move(msg).error()));
  auto decoded = protocol::decode_message(std::move(msg).value());
  if (!decoded) return err(Error::decode(decoded.error().display()));
  if (!decoded.value()) return ok_v;  // ping, pong, raw frame

  auto& answer = std::get<protocol::RawMessageFromGateway::GraphQLResponse>(decoded.value()->v);
  auto reply = operations.remove(answer.request_id);
  if (!reply && !operations.take_abandoned(answer.request_id)) {
    return err(Error::decode("Received message for unknown request"));
  }

  // Without a reply sender the caller stopped waiting before the answer came;
  // with one that refuses it, while it came.
  bool delivered = reply.has_value();
  if (reply && answer.data) {
    delivered = reply->send(Reply(std::move(*answer.data)));
  } else if (reply && answer.error) {
    delivered = reply->send(Reply(err(std::move(*answer.error))));
  }
  // else: the producer goes with `reply`, and the request ends with "no response".

  if (!delivered && log::enabled(log::Level::debug)) {
    // A cancelled or timed-out call: the answer has nowhere to go, which is
    // no reason to end the connection.
    log::write(log::Level::debug,
               "request " + std::to_string(answer.request_id) + " to " + (peer ? peer->label : std::string()) +
                   ": answer discarded, the call no longer waits for it",
               {"receive", peer, log::CallFacts{answer.request_id, {}, {}, {}}});
  }
  return ok_v;
}

}  // namespace pelorin::client
