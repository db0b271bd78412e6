// Pelorin::query_basic_system_info: the remote system's identity.

#include "core/connect/pelorin.hpp"
#include "core/graphql/queries/basic_system_info.hpp"
#include "core/operations/run_operation.hpp"

namespace pelorin {

boost::asio::awaitable<Result<PelorinSystemInfo, PelorinError>> Pelorin::query_basic_system_info() {
  using graphql::queries::basic_system_info::BasicSystemInfo;
  auto data = co_await operations::run_operation<BasicSystemInfo>(client_, {});
  if (!data) co_return err(std::move(data).error());
  auto& system = data->system;
  co_return PelorinSystemInfo{std::move(system.serial), std::move(system.version),
                              std::move(system.name)};
}

}  // namespace pelorin
