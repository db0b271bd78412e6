#include "core/connect/pelorin.hpp"

#include <string>

#include "core/client/token_redactor.hpp"

namespace pelorin {

boost::asio::awaitable<Result<Pelorin, PelorinError>> connect(std::string_view url,
                                                              std::string_view auth_token,
                                                              client::ConnectOptions options) {
  // Copied before the first suspension, for the failure's redaction.
  std::string token(auth_token);
  // Opening the connection starts the client's loops on this task's runtime.
  auto built = co_await client::GatewayGraphQLClientBuilder::new_().build(url, token, options);
  if (!built) co_return err(client::TokenRedactor::for_failures(token).apply(std::move(built).error()));
  co_return Pelorin::new_(std::move(built).value(), options.max_in_flight);
}

}  // namespace pelorin
