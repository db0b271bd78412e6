#include "core/client/client.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "core/client/auth_token.hpp"
#include "core/client/client_inner.hpp"
#include "core/client/connection_end.hpp"
#include "core/client/message_handler.hpp"
#include "core/client/pending_requests.hpp"
#include "core/client/token_redactor.hpp"
#include "core/graphql/operation_label.hpp"
#include "core/log/log.hpp"
#include "core/protocol/message.hpp"

namespace pelorin::client {

namespace {
constexpr std::string_view kReceiverGone = "send failed because receiver is gone";

void log_line(log::Level level, const TokenRedactor& redactor, std::string line) {
  log::write(level, redactor.apply(std::move(line)));
}
}  // namespace

GatewayGraphQLClient::GatewayGraphQLClient(std::shared_ptr<ClientInner> inner, OutgoingSender sender_sink,
                                           std::shared_ptr<AuthToken> auth_token)
    : inner_(std::move(inner)), sender_sink_(std::move(sender_sink)), auth_token_(std::move(auth_token)) {}

GatewayGraphQLClient::~GatewayGraphQLClient() = default;

void GatewayGraphQLClient::set_auth_token(std::string_view token) { auth_token_->replace(token); }

const TokenRedactor& GatewayGraphQLClient::failure_redactor() const { return auth_token_->failure_redactor(); }

boost::asio::awaitable<Result<GatewayGraphQLClient::SentRequest, Error>> GatewayGraphQLClient::send_request(
    std::string_view document, graphql::Json variables) {
  // Every call uses up an identifier, also one that fails below.
  const std::uint64_t id = next_request_id_++;
  PendingRequests* operations = inner_ ? inner_->operations.get() : nullptr;
  // Refused before it left: the gateway never saw it.
  if (!operations) co_return err(Error::send(std::string(kReceiverGone)).with_ending({}));
  auto gone = [&] {
    return Error::send(std::string(kReceiverGone))
        .with_cause(inner_->end->reason())
        .with_ending({inner_->end->close_code(), false});
  };

  auto [reply_sender, reply] = sync::make_one_shot<Reply>();
  operations->insert(id, std::move(reply_sender));
  // Unless the message gets queued, the entry goes again: nobody will ask
  // the gateway about this identifier (also when the caller is cancelled
  // while waiting for room in the queue).
  struct Registration {
    PendingRequests& table;
    std::uint64_t id;
    bool queued = false;
    ~Registration() {
      if (!queued) table.remove(id);
    }
  } registration{*operations, id};

  // The token as it is now: a replacement from now on is for later requests.
  const std::shared_ptr<const std::string> token = auth_token_->current();
  protocol::MessageToGateway::GraphQL request{*token, id, document, std::move(variables)};
  auto message = protocol::json_message(protocol::MessageToGateway{std::move(request)});
  if (!message) co_return err(Error::send(message.error().display()));

  // Mostly the sender loop waits for the next message: queued at once,
  // without a suspension (and the coroutine frame of send()).
  auto attempt = sender_sink_.try_send(message.value());
  bool queued = attempt == OutgoingSender::TrySend::kQueued ||
                (attempt == OutgoingSender::TrySend::kBusy && co_await sender_sink_.send(std::move(message).value()));
  if (!queued) co_return err(gone());
  registration.queued = true;
  if (log::enabled(log::Level::debug)) {
    const std::string line = "request " + std::to_string(id) + ": " + graphql::operation_label(document);
    log_line(log::Level::debug, *auth_token_->log_redactor(), line);
  }
  // One caller at a time queues (exclusive use), so this is its place in the queue.
  const std::uint64_t position = ++messages_queued_;
  co_return SentRequest{id, AwaitedReply(std::move(reply), id, inner_->operations, inner_->end, position)};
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

boost::asio::awaitable<Result<graphql::RawOperationResponse, Error>> AwaitedReply::receive() {
  auto item = co_await reply_.receive();
  settled_ = true;
  if (!item) {
    auto reason = end_ ? end_->reason() : std::nullopt;
    // Without an end, the answer came and carried neither a result nor an error.
    if (!reason) co_return err(Error::unknown("no response"));
    co_return err(Error::unknown("no response")
                      .with_cause(std::move(reason))
                      .with_ending({end_->close_code(), end_->written(queued_position_)}));
  }
  if (!item->ok()) co_return err(Error::gateway_error(std::move(*item).error()));
  co_return std::move(*item).value();
}

boost::asio::awaitable<void> ConnectionHandle::close() const {
  if (inner_ && inner_->close_gracefully) co_await inner_->close_gracefully();
}

std::optional<spawner::Strand> ConnectionHandle::strand() const {
  if (!inner_) return std::nullopt;
  return inner_->strand;
}

bool ConnectionHandle::closed() const noexcept { return !inner_ || inner_->end->ended(); }

Status<Error> handle_message(ReadItem msg, const OutgoingSender& /*sender*/, PendingRequests& operations,
                             const TokenRedactor& redactor) {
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
    log_line(log::Level::debug, redactor,
             "request " + std::to_string(answer.request_id) + ": answer discarded, the call no longer waits for it");
  }
  return ok_v;
}

}  // namespace pelorin::client
