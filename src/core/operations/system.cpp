// Pelorin::query_basic_system_info: the remote system's identity.

#include <utility>

#include "core/connect/pelorin.hpp"
#include "core/graphql/queries/basic_system_info.hpp"
#include "core/operations/run_operation.hpp"

namespace pelorin {

boost::asio::awaitable<Result<PelorinSystemInfo, PelorinError>> Pelorin::query_basic_system_info(
    OrderedCall call) {
  using graphql::queries::basic_system_info::BasicSystemInfo;
  return operations::run_operation<BasicSystemInfo>(
      std::move(call), client_, {},
      [](BasicSystemInfo::ResponseData&& data) -> Result<PelorinSystemInfo, PelorinError> {
        auto& system = data.system;
        return PelorinSystemInfo{std::move(system.serial), std::move(system.version), std::move(system.name)};
      });
}

}  // namespace pelorin
