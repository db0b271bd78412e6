#include "core/connect/pelorin.hpp"

namespace pelorin {

boost::asio::awaitable<Result<Pelorin, PelorinError>> connect(std::string_view url,
                                                              std::string_view auth_token,
                                                              client::ConnectOptions options) {
  // Opening the connection starts the client's loops on this task's runtime.
  auto built = co_await client::GatewayGraphQLClientBuilder::new_().build(url, auth_token, options);
  if (!built) co_return err(std::move(built).error());
  co_return Pelorin::new_(std::move(built).value());
}

}  // namespace pelorin
