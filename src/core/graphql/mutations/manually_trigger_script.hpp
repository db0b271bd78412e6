#pragma once
// The mutation ManuallyTriggerScript: starts or stops a script by its path
// and reports the script's status afterwards.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/graphql/response.hpp"
#include "core/result.hpp"

namespace pelorin::graphql::mutations::manually_trigger_script {

// Written as "START", "STOP", or the text of Other unchanged.
struct ScriptTriggerAction {
  struct START {};
  struct STOP {};
  struct Other {
    std::string text;
  };
  std::variant<START, STOP, Other> v;
};

struct ScriptTriggerInput {
  ScriptTriggerAction action;
  std::string path;  // the script's path as the caller gave it
};

struct Variables {
  ScriptTriggerInput input;
};

// Read from a JSON string, matched exactly: "ERROR", "LOADED", "RUNNING";
// any other string is kept in Other ("running" included).
struct ScriptStatus {
  struct ERROR {
    bool operator==(const ERROR&) const = default;
  };
  struct LOADED {
    bool operator==(const LOADED&) const = default;
  };
  struct RUNNING {
    bool operator==(const RUNNING&) const = default;
  };
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };
  std::variant<ERROR, LOADED, RUNNING, Other> v;
  bool operator==(const ScriptStatus&) const = default;
};

struct ManuallyTriggerScriptManuallyTriggerScriptScript {
  std::optional<ScriptStatus> status;
  bool operator==(const ManuallyTriggerScriptManuallyTriggerScriptScript&) const = default;
};

struct ManuallyTriggerScriptManuallyTriggerScript {
  std::optional<ManuallyTriggerScriptManuallyTriggerScriptScript> script;
  bool operator==(const ManuallyTriggerScriptManuallyTriggerScript&) const = default;
};

struct ResponseData {
  ManuallyTriggerScriptManuallyTriggerScript manually_trigger_script;
  bool operator==(const ResponseData&) const = default;
};

struct ManuallyTriggerScript {
  using Variables = manually_trigger_script::Variables;
  using ResponseData = manually_trigger_script::ResponseData;

  static constexpr std::string_view document =
      "mutation ManuallyTriggerScript($input: ScriptTriggerInput!) {\n"
      "    manuallyTriggerScript(input: $input) {\n"
      "        script {\n"
      "            status\n"
      "        }\n"
      "    }\n"
      "}\n";

  // {"input": {"action": ..., "path": ...}}
  static Json variables_to_json(const Variables& variables);
  static Result<ResponseData, std::string> decode_data(const Json& data);
};

static_assert(ManuallyTriggerScript::document.size() == 159);

}  // namespace pelorin::graphql::mutations::manually_trigger_script
