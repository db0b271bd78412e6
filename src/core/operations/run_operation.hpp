#pragma once
// The sequence every facade operation runs: wait for the call's turn,
// submit the catalogue operation and step aside once it is queued, await
// its answer at once, check it, GraphQL errors first and data second, make
// the operation's result record of the data and end the turn. Every failure
// of an operation leaves the facade here, with the caller's token redacted.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/client/client.hpp"
#include "core/client/token_redactor.hpp"
#include "core/connect/call_order.hpp"
#include "core/error/pelorin_error.hpp"
#include "core/graphql/operation.hpp"
#include "core/result.hpp"

namespace pelorin::operations {

// Yields the record that `make_record` (Result<Record, PelorinError> of the
// response's data, as an rvalue) makes, or fails with
//  - the client's error as a GenericError (submitting, waiting, decoding);
//  - GraphQLErrors when the response carries an error list, even an empty
//    one and even next to data (the data is dropped);
//  - "GraphQL response contained no data" (of kind protocol) when it carries neither;
//  - what `make_record` fails with;
// each with the token redacted from every text and detail that the gateway
// can have filled (TokenRedactor::for_failures).
// Sends with `client` only during the turn of `call`, before stepping
// aside (the answer, and the redactor, need no turn); the turn has ended
// when the caller gets the result.
template <class Q, class MakeRecord>
boost::asio::awaitable<std::invoke_result_t<MakeRecord&, typename Q::ResponseData&&>> run_operation(
    OrderedCall call, client::GatewayGraphQLClient& client, typename Q::Variables variables,
    MakeRecord make_record) {
  // Mostly the turn has come already: no suspension, no frame. The turn
  // ends with this body's scope, on every way out, before the caller
  // resumes with the result.
  std::optional<CallTurn> turn = call.try_start();
  if (!turn) turn.emplace(co_await std::move(call).wait());
  auto fail = [&client](PelorinError error) { return err(client.failure_redactor().apply(std::move(error))); };
  // The client's steps, taken one by one in this frame: the whole call is
  // this one coroutine (and the park of its answer's wait) unless it has to
  // wait for its turn or for room in the connection's queue.
  const graphql::QueryOperation<Q> operation(std::move(variables));
  auto request =
      client.prepare_request(operation.get_document(), operation.get_variables(), operation.get_document_json());
  if (!request) {
    // Refused: the next call may write.
    turn->step_aside();
    co_return fail(PelorinError::from(request.error()));
  }
  std::optional<Result<client::AwaitedReply, client::Error>> queued = client.try_queue_request(*request);
  if (!queued) {
    bool queued_now = co_await client.wait_to_queue_request(*request);
    queued.emplace(client.after_waiting_to_queue(*request, queued_now));
  }
  // Queued, or refused: the next call may write, and this one stays in
  // flight until it ends.
  turn->step_aside();
  if (!*queued) co_return fail(PelorinError::from(queued->error()));
  client::AwaitedReply& reply = queued->value();
  auto [parked] = co_await reply.wait();
  if (parked) throw boost::system::system_error(parked);
  auto raw = reply.take();
  if (!raw) co_return fail(PelorinError::from(raw.error()));
  auto decoded = operation.decode(std::move(raw).value());
  if (!decoded) co_return fail(PelorinError::from(client::Error::decode(std::move(decoded).error())));
  auto response = &decoded.value();
  if (response->errors) co_return fail(PelorinError(GraphQLErrors{std::move(*response->errors)}));
  if (!response->data) {
    co_return fail(PelorinError(GenericError{std::string("GraphQL response contained no data")})
                       .with_kind(ErrorKind::protocol));
  }
  auto record = make_record(std::move(*response->data));
  if (!record) co_return fail(std::move(record).error());
  co_return std::move(record);
}

}  // namespace pelorin::operations
