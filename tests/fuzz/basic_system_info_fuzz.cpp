// libFuzzer target: any bytes as the GraphQL response record of the query
// BasicSystemInfo decode exactly as the record rules say, or fail with a
// text; never an exception or a crash. Build and run with tools/fuzz.sh.

#include "core/graphql/queries/basic_system_info.hpp"
#include "typed_response_checks.hpp"

using namespace pelorin;
using namespace pelorin::graphql::queries::basic_system_info;

namespace {

std::optional<ResponseData> expect(const fuzz::Json& data) {
  const auto* object = data.if_object();
  if (!object) return std::nullopt;
  const auto* system = fuzz::required_object(*object, "system");
  if (!system) return std::nullopt;
  ResponseData expected;
  auto serial = fuzz::required_string(*system, "serial");
  auto version = fuzz::required_string(*system, "version");
  auto name = fuzz::optional_member(*system, "name");
  if (!serial || !version || !name.ok) return std::nullopt;
  if (name.value && !name.value->is_string()) return std::nullopt;
  expected.system.serial = *serial;
  expected.system.version = *version;
  if (name.value) expected.system.name = std::string(name.value->get_string());
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::run_one([&] { fuzz::check_typed_response<BasicSystemInfo>(data, size, Variables{}, expect); });
}
