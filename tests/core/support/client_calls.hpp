#pragma once
// A request sent and awaited through the client's steps, as the facade's
// call object takes them, for a coroutine of a test:
//
//   auto pending = co_await test::graphql_query(client, operation);
//   auto response = co_await std::move(pending->result);
//
// graphql_query needs exclusive use of the client while it runs; `result`
// does not use the client and may be awaited later, on any thread. A
// cancelled wait throws operation_aborted.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/client/client.hpp"

namespace pelorin::test {

template <graphql::GraphQLOperation Op>
struct PendingGraphQLRequest {
  std::uint64_t id;
  // Starts when awaited; yields once.
  boost::asio::awaitable<Result<typename Op::Response, client::Error>> result;
};

namespace detail {

// The reply's notification as an asynchronous operation with the signature
// void(error_code): operation_aborted when the handler's cancellation slot
// is emitted before the reply is there.
template <class Handler>
class ReplyWait {
 public:
  static void start(client::AwaitedReply& reply, Handler handler) {
    auto* wait = new ReplyWait(reply, std::move(handler));
    auto slot = boost::asio::get_associated_cancellation_slot(wait->handler_);
    if (slot.is_connected()) {
      slot.assign([wait](boost::asio::cancellation_type type) {
        if (type != boost::asio::cancellation_type::none && wait->reply_.cancel_notify()) {
          complete(wait, boost::asio::error::operation_aborted);
        }
      });
    }
    if (!reply.notify_when_ready(&ReplyWait::ready, wait)) complete(wait, {});
  }

 private:
  ReplyWait(client::AwaitedReply& reply, Handler handler) : reply_(reply), handler_(std::move(handler)) {}

  static void ready(void* context) { complete(static_cast<ReplyWait*>(context), {}); }

  // Never inline: on the handler's executor, after the slot is cleared.
  static void complete(ReplyWait* wait, boost::system::error_code ec) {
    auto executor = boost::asio::get_associated_executor(wait->handler_);
    boost::asio::post(executor, [wait, ec] {
      std::unique_ptr<ReplyWait> own(wait);
      auto slot = boost::asio::get_associated_cancellation_slot(own->handler_);
      if (slot.is_connected()) slot.clear();
      Handler handler = std::move(own->handler_);
      own.reset();
      std::move(handler)(ec);
    });
  }

  client::AwaitedReply& reply_;
  Handler handler_;
};

template <class Token>
auto async_wait_reply(client::AwaitedReply& reply, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&reply](auto handler) { ReplyWait<decltype(handler)>::start(reply, std::move(handler)); }, token);
}

template <graphql::GraphQLOperation Op>
boost::asio::awaitable<Result<typename Op::Response, client::Error>> await_response(client::AwaitedReply reply,
                                                                                  Op operation) {
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec] = co_await async_wait_reply(reply, token);
  if (ec) throw boost::system::system_error(ec);
  auto raw = reply.take();
  if (!raw) co_return err(std::move(raw).error());
  auto typed = operation.decode(std::move(raw).value());
  if (!typed) co_return err(client::Error::decode(std::move(typed).error()));
  co_return std::move(typed).value();
}

}  // namespace detail

// Registers the request under the next identifier and queues its message;
// finishes once it is queued. Fails as the client's steps do.
template <graphql::GraphQLOperation Op>
boost::asio::awaitable<Result<PendingGraphQLRequest<Op>, client::Error>> graphql_query(
    client::GatewayGraphQLClient& client, Op operation) {
  std::optional<Result<client::AwaitedReply, client::Error>> queued;
  {
    auto request = client.prepare_request(operation.get_document(), operation.get_variables());
    if (!request) co_return err(std::move(request).error());
    if (auto now = client.try_queue_request(*request)) {
      queued.emplace(std::move(*now));
    } else {
      auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
      auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          [&client, &request](auto handler) { client.queue_request_then(*request, std::move(handler)); }, token);
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
      queued.emplace(client.after_waiting_to_queue(*request, !ec));
    }
  }
  if (!*queued) co_return err(std::move(*queued).error());
  std::uint64_t id = (*queued)->id();
  co_return PendingGraphQLRequest<Op>{id, detail::await_response(std::move(*queued).value(), std::move(operation))};
}

}  // namespace pelorin::test
