// Pelorin::start_script and Pelorin::stop_script: one mutation that differs
// only in the action sent.

#include <string>
#include <utility>
#include <variant>

#include "core/connect/pelorin.hpp"
#include "core/graphql/mutations/manually_trigger_script.hpp"
#include "core/operations/run_operation.hpp"

namespace pelorin {
namespace {

namespace trigger = graphql::mutations::manually_trigger_script;

// A status the core does not know is reported as an error: the script is in
// no state the caller can rely on.
ScriptStatus core_status(const trigger::ScriptStatus& status) {
  struct Map {
    ScriptStatus operator()(trigger::ScriptStatus::LOADED) const { return ScriptStatus::LOADED; }
    ScriptStatus operator()(trigger::ScriptStatus::RUNNING) const { return ScriptStatus::RUNNING; }
    ScriptStatus operator()(trigger::ScriptStatus::ERROR) const { return ScriptStatus::ERROR; }
    ScriptStatus operator()(const trigger::ScriptStatus::Other&) const { return ScriptStatus::ERROR; }
  };
  return std::visit(Map{}, status.v);
}

// A response without its script object is an error: the caller learns
// nothing about the script.
Result<Script, PelorinError> script_of(trigger::ResponseData&& data) {
  const auto& script = data.manually_trigger_script.script;
  if (!script) {
    return err(PelorinError(GenericError{std::string("GraphQL response contained no script object")})
                   .with_kind(ErrorKind::protocol)
                   .with_own_text());
  }
  Script result;
  if (script->status) result.status = core_status(*script->status);
  return result;
}

void trigger_script(OrderedCall call, client::GatewayGraphQLClient& client, Pelorin::Handler<Script> handler,
                    trigger::ScriptTriggerAction action, std::string_view script_path) {
  trigger::Variables variables{{std::move(action), std::string(script_path)}};
  operations::start_operation<trigger::ManuallyTriggerScript>(std::move(call), client, std::move(variables),
                                                              script_of, std::move(handler));
}

}  // namespace

void Pelorin::initiate_start_script(OrderedCall call, Handler<Script> handler, std::string_view script_path) {
  trigger_script(std::move(call), client_, std::move(handler), {trigger::ScriptTriggerAction::START{}}, script_path);
}

void Pelorin::initiate_stop_script(OrderedCall call, Handler<Script> handler, std::string_view script_path) {
  trigger_script(std::move(call), client_, std::move(handler), {trigger::ScriptTriggerAction::STOP{}}, script_path);
}

}  // namespace pelorin
