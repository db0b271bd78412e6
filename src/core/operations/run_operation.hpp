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
  auto pending = co_await client.graphql_query(graphql::QueryOperation<Q>(std::move(variables)));
  // Queued, or refused: the next call may write, and this one stays in
  // flight until it ends.
  turn->step_aside();
  if (!pending) co_return fail(PelorinError::from(pending.error()));
  auto response = co_await std::move(pending->result);
  if (!response) co_return fail(PelorinError::from(response.error()));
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
