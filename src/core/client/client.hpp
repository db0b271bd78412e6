#pragma once
// GatewayGraphQLClient: the client of one gateway connection.
// (Public interface pinned; internals are the client's own.)
//
//   auto built = co_await client::GatewayGraphQLClientBuilder::new_().build(url, token);
//   auto pending = co_await built->graphql_query(QueryOperation<Q>(vars));
//   auto response = co_await std::move(pending->result);
//
// PendingGraphQLRequest<Op> { std::uint64_t id;
//   boost::asio::awaitable<Result<typename Op::Response, client::Error>> result; }
