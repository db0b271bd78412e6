// Pelorin::query_basic_system_info: the remote system's identity.

#include <utility>

#include "core/connect/pelorin.hpp"
#include "core/graphql/queries/basic_system_info.hpp"
#include "core/operations/run_operation.hpp"

namespace pelorin {
namespace {

using graphql::queries::basic_system_info::BasicSystemInfo;

// Always succeeds, moving serial, version and name out of the response's system into the result
// without copying.
Result<PelorinSystemInfo, PelorinError> system_info_of(BasicSystemInfo::ResponseData&& data) {
  auto& system = data.system;
  return PelorinSystemInfo{std::move(system.serial), std::move(system.version), std::move(system.name)};
}

}  // namespace

void Pelorin::initiate_query_basic_system_info(OrderedCall call, Handler<PelorinSystemInfo> handler) {
  // The query takes no variables, so they are value-initialized with {}; system_info_of shapes the
  // result the handler receives.
  operations::start_operation<BasicSystemInfo>(std::move(call), client_, {}, system_info_of, std::move(handler));
}

}  // namespace pelorin
