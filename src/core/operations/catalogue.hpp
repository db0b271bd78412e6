#pragma once
// The operations a connected system offers, each described once, here: what
// it sends (its GraphQL catalogue entry and how its arguments make the
// variables), what it yields (its record, made of the response's data), and
// how it presents itself (its name, its parameters, its docstring's parts
// and its subcommand of the command-line tool). The facade (call.hpp), the
// Python methods, their method table and pelorin_remote._native._operations
// are made from these descriptors; Catalogue lists them.
//
// A descriptor D provides:
//   D::Query                 the GraphQL catalogue entry it sends
//   D::Record                what it yields
//   D::name                  its method's name
//   D::parameters            the names of its text arguments, in order
//   D::variables(Texts&&)    the Query's variables of the arguments
//   D::record(ResponseData&&)   Result<Record, PelorinError>
//   D::summary, D::returns   what it does; what it returns ("a Script, with...")
//   D::result_class          the name of the Python class of its Record
//   D::command, D::command_summary, D::command_description, D::parameter_help
//                            its subcommand of the command-line tool

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error/pelorin_error.hpp"
#include "core/graphql/mutations/manually_trigger_script.hpp"
#include "core/graphql/mutations/play_sequence.hpp"
#include "core/graphql/queries/basic_system_info.hpp"
#include "core/result.hpp"

namespace pelorin {

// The records the operations yield.

enum class ScriptStatus { LOADED = 0, RUNNING = 1, ERROR = 2 };

struct PelorinSystemInfo {
  std::string serial;
  std::string version;
  std::optional<std::string> name;
};

struct Script {
  std::optional<ScriptStatus> status;
};

struct PlayingSequence {
  std::string id;
};

namespace operations {

// An operation's text arguments, as the caller gave them.
template <class Descriptor>
using Texts = std::array<std::string, Descriptor::parameters.size()>;

template <class... Descriptors>
struct OperationList {
  static constexpr std::size_t size = sizeof...(Descriptors);
};

// The remote system's identity.
struct QuerySystemInfo {
  using Query = graphql::queries::basic_system_info::BasicSystemInfo;
  using Record = PelorinSystemInfo;
  static constexpr std::string_view name = "query_system_info";
  static constexpr std::array<std::string_view, 0> parameters{};
  static constexpr std::string_view summary =
      "Asks the system for its identity: serial number, name and software version.";
  static constexpr std::string_view returns = "a PelorinSystemInfo";
  static constexpr std::string_view result_class = "PelorinSystemInfo";
  static constexpr std::string_view command = "info";
  static constexpr std::string_view command_summary = "show the system's serial number, name and version";
  static constexpr std::string_view command_description = "Shows the system's serial number, name and version.";
  static constexpr std::array<std::string_view, 0> parameter_help{};

  static Query::Variables variables(Texts<QuerySystemInfo>&&) { return {}; }
  static Result<Record, PelorinError> record(Query::ResponseData&& data) {
    auto& system = data.system;
    return Record{std::move(system.serial), std::move(system.version), std::move(system.name)};
  }
};

namespace detail {

namespace trigger = graphql::mutations::manually_trigger_script;

// A status the core does not know is reported as an error: the script is in
// no state the caller can rely on.
inline ScriptStatus core_status(const trigger::ScriptStatus& status) {
  struct Map {
    ScriptStatus operator()(trigger::ScriptStatus::LOADED) const { return ScriptStatus::LOADED; }
    ScriptStatus operator()(trigger::ScriptStatus::RUNNING) const { return ScriptStatus::RUNNING; }
    ScriptStatus operator()(trigger::ScriptStatus::ERROR) const { return ScriptStatus::ERROR; }
    ScriptStatus operator()(const trigger::ScriptStatus::Other&) const { return ScriptStatus::ERROR; }
  };
  return std::visit(Map{}, status.v);
}

// Starting and stopping a script: one mutation that differs only in the
// action sent. A response without its script object is an error: the
// caller learns nothing about the script.
template <class Action>
struct TriggerScript {
  using Query = trigger::ManuallyTriggerScript;
  using Record = Script;
  static constexpr std::array<std::string_view, 1> parameters{"script_path"};
  static constexpr std::string_view returns = "a Script, with the status the system reports";
  static constexpr std::string_view result_class = "Script";
  static constexpr std::array<std::string_view, 1> parameter_help{"the script's path, e.g. scripts/lights"};

  static Query::Variables variables(std::array<std::string, 1>&& texts) {
    return {{{Action{}}, std::move(texts[0])}};
  }
  static Result<Record, PelorinError> record(Query::ResponseData&& data) {
    const auto& script = data.manually_trigger_script.script;
    if (!script) {
      return err(PelorinError(GenericError{std::string("GraphQL response contained no script object")})
                     .with_kind(ErrorKind::protocol)
                     .with_own_text());
    }
    Record result;
    if (script->status) result.status = core_status(*script->status);
    return result;
  }
};

}  // namespace detail

struct StartScript : detail::TriggerScript<detail::trigger::ScriptTriggerAction::START> {
  static constexpr std::string_view name = "start_script";
  static constexpr std::string_view summary = "Starts the script at script_path on the system.";
  static constexpr std::string_view command = "start";
  static constexpr std::string_view command_summary = "start a script and show its status";
  static constexpr std::string_view command_description =
      "Starts a script and shows the status it reports afterwards (RUNNING, or ERROR for a script that can't "
      "run).";
};

struct StopScript : detail::TriggerScript<detail::trigger::ScriptTriggerAction::STOP> {
  static constexpr std::string_view name = "stop_script";
  static constexpr std::string_view summary = "Stops the script at script_path on the system.";
  static constexpr std::string_view command = "stop";
  static constexpr std::string_view command_summary = "stop a script and show its status";
  static constexpr std::string_view command_description =
      "Stops a script and shows the status it reports afterwards (LOADED, or ERROR for a script that can't "
      "run).";
};

// Plays the sequence of the project at a path.
struct PlaySequence {
  using Query = graphql::mutations::play_sequence::PlaySequence;
  using Record = PlayingSequence;
  static constexpr std::string_view name = "play_sequence";
  static constexpr std::array<std::string_view, 1> parameters{"project_path"};
  static constexpr std::string_view summary = "Plays the sequence of the project at project_path on the system.";
  static constexpr std::string_view returns = "a PlayingSequence, which names the sequence";
  static constexpr std::string_view result_class = "PlayingSequence";
  static constexpr std::string_view command = "play";
  static constexpr std::string_view command_summary = "play a project's sequence and show its id";
  static constexpr std::string_view command_description =
      "Plays a project's sequence and shows the id of the sequence that now plays.";
  static constexpr std::array<std::string_view, 1> parameter_help{"the project's path, e.g. projects/show"};

  static Query::Variables variables(std::array<std::string, 1>&& texts) { return {{std::move(texts[0])}}; }
  static Result<Record, PelorinError> record(Query::ResponseData&& data) {
    return Record{std::move(data.play_sequence.id)};
  }
};

// Every operation, in the order in which they are listed to users.
using Catalogue = OperationList<QuerySystemInfo, StartScript, StopScript, PlaySequence>;

}  // namespace operations
}  // namespace pelorin
