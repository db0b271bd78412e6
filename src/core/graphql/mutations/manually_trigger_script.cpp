/*
 * Converts the ManuallyTriggerScript variables into the JSON the gateway receives, and reads the
 * response data back into its nested records. variables_to_json writes the action through
 * action_text and copies the path unchanged. decode_data reads manuallyTriggerScript, then script
 * inside it, then status inside that through read_status, each level read as a record by
 * json::read_record.
 */
#include "core/graphql/mutations/manually_trigger_script.hpp"

#include "core/json/record.hpp"

namespace pelorin::graphql::mutations::manually_trigger_script {
namespace {

// Other's text is sent as it stands, so any string the caller puts there goes out without being
// checked against START or STOP.
std::string_view action_text(const ScriptTriggerAction& action) {
  struct Text {
    std::string_view operator()(ScriptTriggerAction::START) const { return "START"; }
    std::string_view operator()(ScriptTriggerAction::STOP) const { return "STOP"; }
    std::string_view operator()(const ScriptTriggerAction::Other& other) const {
      return other.text;
    }
  };
  return std::visit(Text{}, action.v);
}

// Matching is exact and case-sensitive: "RUNNING" gives RUNNING, while "running" gives
// Other{"running"}. Only a value that is not a string fails, and it fails with the JSON reader's
// invalid-type text.
Result<ScriptStatus, std::string> read_status(const Json& value) {
  const boost::json::string* text = value.if_string();
  if (!text) return err(json::invalid_type(value, "a string"));
  const std::string_view status = *text;
  if (status == "ERROR") return ScriptStatus{ScriptStatus::ERROR{}};
  if (status == "LOADED") return ScriptStatus{ScriptStatus::LOADED{}};
  if (status == "RUNNING") return ScriptStatus{ScriptStatus::RUNNING{}};
  return ScriptStatus{ScriptStatus::Other{std::string(status)}};
}

Result<ManuallyTriggerScriptManuallyTriggerScriptScript, std::string> read_script(
    const Json& value) {
  using R = ManuallyTriggerScriptManuallyTriggerScriptScript;
  return json::read_record<R>(value, "ManuallyTriggerScriptManuallyTriggerScriptScript",
                              json::field("status", &R::status, read_status));
}

Result<ManuallyTriggerScriptManuallyTriggerScript, std::string> read_manually_trigger_script(
    const Json& value) {
  using R = ManuallyTriggerScriptManuallyTriggerScript;
  return json::read_record<R>(value, "ManuallyTriggerScriptManuallyTriggerScript",
                              json::field("script", &R::script, read_script));
}

}  // namespace

Json ManuallyTriggerScript::variables_to_json(const Variables& variables) {
  const ScriptTriggerInput& input = variables.input;
  boost::json::object input_json;
  // The input object gets exactly two members, action and path, so reserving two keeps it from
  // regrowing.
  input_json.reserve(2);
  input_json.emplace("action", action_text(input.action));
  input_json.emplace("path", input.path);
  boost::json::object json;
  json.emplace("input", std::move(input_json));
  return json;
}

Result<ResponseData, std::string> ManuallyTriggerScript::decode_data(const Json& data) {
  return json::read_record<ResponseData>(
      data, "ResponseData",
      json::field("manuallyTriggerScript", &ResponseData::manually_trigger_script,
                  read_manually_trigger_script));
}

}  // namespace pelorin::graphql::mutations::manually_trigger_script
