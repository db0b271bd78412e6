#pragma once
// The core facade: the core library's handle on one connected remote
// system, and connect(), the only way to make one. Its operations are
// those of the catalogue (core/operations/catalogue.hpp), called through
// core/operations/call.hpp.
//
// The facade's calls take turns on its connection (call_order.hpp): a call
// takes its place when it is made and writes its request when its turn
// comes; up to `max_in_flight` calls await their answers at once.
//
//   Pelorin::OrderedCall call = facade.reserve();   // at call time, in order
//   ... start a task on call.strand() ...
//   auto script = co_await operations::call<operations::StartScript>(facade, std::move(call), {path},
//                                                                    use_awaitable);

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/client/client.hpp"
#include "core/connect/call_order.hpp"
#include "core/error/pelorin_error.hpp"
#include "core/result.hpp"

namespace pelorin {

class Pelorin {
 public:
  using OrderedCall = pelorin::OrderedCall;

  explicit Pelorin(client::GatewayGraphQLClient client, std::size_t max_in_flight = 1)
      : client_(std::move(client)), order_(max_in_flight) {}
  static Pelorin new_(client::GatewayGraphQLClient client, std::size_t max_in_flight = 1) {
    return Pelorin(std::move(client), max_in_flight);
  }
  Pelorin(Pelorin&&) noexcept = default;
  Pelorin& operator=(Pelorin&&) noexcept = default;
  Pelorin(const Pelorin&) = delete;
  Pelorin& operator=(const Pelorin&) = delete;

  // Takes the next place in the order of this facade's calls: at once,
  // without suspending, on any thread. The call it is for writes its
  // request when every place taken before it has been used or given up and
  // fewer than max_in_flight calls await their answers.
  OrderedCall reserve() { return order_.reserve(client_.connection().strand()); }

  // The client the operations (core/operations/call.hpp) use; on the
  // connection's strand or in an initiation.
  client::GatewayGraphQLClient& client() noexcept { return client_; }

  // Closing and watching the connection; takes no turn.
  client::ConnectionHandle connection() const { return client_.connection(); }

  // The token of the calls that start from now on: each call reads the
  // token when its turn comes, so one started before carries either. Takes
  // no turn; from any thread. The failures of the operations hide every
  // token the facade has carried (TokenRedactor::kTokensKept at most).
  void set_auth_token(std::string_view token) { client_.set_auth_token(token); }

 private:
  client::GatewayGraphQLClient client_;
  CallOrder order_;
};

// Opens the gateway connection and wraps its client in a new facade. Must
// run as a task of the background runtime: the client's loops start there.
// A failure has the token redacted (TokenRedactor::for_failures), as have
// those of the operations (operations::start_operation).
boost::asio::awaitable<Result<Pelorin, PelorinError>> connect(std::string_view url,
                                                              std::string_view auth_token,
                                                              client::ConnectOptions options = {});

}  // namespace pelorin
