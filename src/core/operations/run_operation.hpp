#pragma once
// The sequence every facade operation runs: submit the catalogue operation,
// await its answer at once, and check it, GraphQL errors first and data
// second. What is left to each operation is turning the data into its
// result record.

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/client/client.hpp"
#include "core/error/pelorin_error.hpp"
#include "core/graphql/operation.hpp"
#include "core/result.hpp"

namespace pelorin::operations {

// Yields the response's data, or fails with
//  - the client's error as a GenericError (submitting, waiting, decoding);
//  - GraphQLErrors when the response carries an error list, even an empty
//    one and even next to data (the data is dropped);
//  - "GraphQL response contained no data" when it carries neither.
// Needs exclusive use of `client` until it yields.
template <class Q>
boost::asio::awaitable<Result<typename Q::ResponseData, PelorinError>> run_operation(
    client::GatewayGraphQLClient& client, typename Q::Variables variables) {
  auto pending = co_await client.graphql_query(graphql::QueryOperation<Q>(std::move(variables)));
  if (!pending) co_return err(PelorinError::from(pending.error()));
  auto response = co_await std::move(pending->result);
  if (!response) co_return err(PelorinError::from(response.error()));
  if (response->errors) co_return err(PelorinError(GraphQLErrors{std::move(*response->errors)}));
  if (!response->data) {
    PelorinError no_data(GenericError{std::string("GraphQL response contained no data")});
    co_return err(std::move(no_data));
  }
  co_return std::move(*response->data);
}

}  // namespace pelorin::operations
