// libFuzzer target: any bytes as the GraphQL response record of the
// mutation ManuallyTriggerScript decode exactly as the record rules say, or
// fail with a text; never an exception or a crash. Build and run with
// tools/fuzz.sh.

#include "core/graphql/mutations/manually_trigger_script.hpp"
#include "typed_response_checks.hpp"

using namespace pelorin;
using namespace pelorin::graphql::mutations::manually_trigger_script;

namespace {

std::optional<ScriptStatus> status_of(std::string_view text) {
  if (text == "ERROR") return ScriptStatus{ScriptStatus::ERROR{}};
  if (text == "LOADED") return ScriptStatus{ScriptStatus::LOADED{}};
  if (text == "RUNNING") return ScriptStatus{ScriptStatus::RUNNING{}};
  return ScriptStatus{ScriptStatus::Other{std::string(text)}};
}

std::optional<ResponseData> expect(const fuzz::Json& data) {
  const auto* object = data.if_object();
  if (!object) return std::nullopt;
  const auto* trigger = fuzz::required_object(*object, "manuallyTriggerScript");
  if (!trigger) return std::nullopt;
  ResponseData expected;
  auto script = fuzz::optional_member(*trigger, "script");
  if (!script.ok) return std::nullopt;
  if (!script.value) return expected;  // no script
  const auto* script_object = script.value->if_object();
  if (!script_object) return std::nullopt;
  auto& record = expected.manually_trigger_script.script.emplace();
  auto status = fuzz::optional_member(*script_object, "status");
  if (!status.ok) return std::nullopt;
  if (!status.value) return expected;  // no status
  if (!status.value->is_string()) return std::nullopt;
  record.status = status_of(status.value->get_string());
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::run_one([&] {
    Variables variables{ScriptTriggerInput{ScriptTriggerAction{ScriptTriggerAction::START{}}, "/scripts/a"}};
    fuzz::check_typed_response<ManuallyTriggerScript>(data, size, std::move(variables), expect);
  });
}
