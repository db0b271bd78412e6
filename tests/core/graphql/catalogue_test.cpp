// The three operations of the catalogue as the gateway sees them: documents
// byte for byte, variables as the wire encoder writes them, and typed
// decoding of response data, success and failure texts alike.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/graphql/mutations/manually_trigger_script.hpp"
#include "core/graphql/mutations/play_sequence.hpp"
#include "core/graphql/operation.hpp"
#include "core/graphql/queries/basic_system_info.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace pelorin::graphql {
namespace {

namespace bsi = queries::basic_system_info;
namespace mts = mutations::manually_trigger_script;
namespace ps = mutations::play_sequence;

// Records a non-fatal failure with the text and reason when the input does not parse, then returns
// a default-constructed Json so the case still reaches its own checks.
Json parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error();
  return parsed.ok() ? std::move(parsed).value() : Json{};
}

// The raw record the client hands to decode: the data as parsed from the
// wire, and one error entry that must survive a successful decoding.
RawOperationResponse raw_with(std::string_view data) {
  RawOperationResponse raw;
  raw.data = parse(data);
  // The single "partial" entry lets check_decoding confirm that a successful decode passes the
  // errors through next to the typed data; the three empty braces leave the entry's other members
  // at their defaults.
  raw.errors = std::vector<GraphQLError>{GraphQLError{"partial", {}, {}, {}}};
  return raw;
}

// --- Documents -------------------------------------------------------------

TEST(CatalogueDocument, EachOperationSendsItsDocumentByteForByte) {
  // Each expected document is compared byte for byte, including the four-space indentation and the
  // newline after the last closing brace, so any whitespace change in a document fails here.
  constexpr std::string_view basic_system_info = R"(query BasicSystemInfo {
    system {
        serial
        version
        name
    }
}
)";
  constexpr std::string_view manually_trigger_script =
      R"(mutation ManuallyTriggerScript($input: ScriptTriggerInput!) {
    manuallyTriggerScript(input: $input) {
        script {
            status
        }
    }
}
)";
  constexpr std::string_view play_sequence = R"(mutation PlaySequence($input: PlaySequenceInput!) {
    playSequence(input: $input) {
        id
    }
}
)";

  // Operations are built with empty variables because only the document is checked.
  EXPECT_EQ(QueryOperation<bsi::BasicSystemInfo>({}).get_document(), basic_system_info);
  EXPECT_EQ(QueryOperation<mts::ManuallyTriggerScript>({}).get_document(),
            manually_trigger_script);
  EXPECT_EQ(QueryOperation<ps::PlaySequence>({}).get_document(), play_sequence);

  // Pinning the lengths guards the expected literals themselves, so an edit that changes both a
  // document and its expected text still shows up as a size change.
  EXPECT_EQ(basic_system_info.size(), 89u);
  EXPECT_EQ(manually_trigger_script.size(), 159u);
  EXPECT_EQ(play_sequence.size(), 105u);
}

// Reads the static document member directly, without building an operation; for the query the
// check also fixes the single space and newline after the name.
TEST(CatalogueDocument, OpensWithTheOperationKeywordAndName) {
  EXPECT_TRUE(bsi::BasicSystemInfo::document.starts_with("query BasicSystemInfo {\n"));
  EXPECT_TRUE(mts::ManuallyTriggerScript::document.starts_with(
      "mutation ManuallyTriggerScript("));
  EXPECT_TRUE(ps::PlaySequence::document.starts_with("mutation PlaySequence("));
}

// --- Variables -------------------------------------------------------------

template <class Q>
Json variables_of(typename Q::Variables variables) {
  // Builds an operation from the given variables and returns the JSON it would send, so each case
  // below checks the encoder's output rather than a hand-built value.
  return QueryOperation<Q>(std::move(variables)).get_variables();
}

Json trigger(mts::ScriptTriggerAction action, std::string path) {
  // The nested braces build the single input member from the action and the path, in that order.
  return variables_of<mts::ManuallyTriggerScript>({{std::move(action), std::move(path)}});
}

Json play(std::string project_path) {
  // PlaySequence's input holds only the project path.
  return variables_of<ps::PlaySequence>({{std::move(project_path)}});
}

TEST(CatalogueVariables, WrittenAsTheWireEncoderWritesThem) {
  using Action = mts::ScriptTriggerAction;
  struct Case {
    std::string name;
    Json variables;
    std::string_view expected;
  };
  // Expected texts come from write_sorted, so their keys are in sorted order. An Other action is
  // written as its own text, and quotes, backslashes and non-ASCII in a path pass through the
  // encoder unchanged.
  const std::vector<Case> cases = {
      {"no variables give an empty object, not null", variables_of<bsi::BasicSystemInfo>({}),
       R"({})"},
      {"start", trigger({Action::START{}}, "demo"),
       R"({"input":{"action":"START","path":"demo"}})"},
      {"stop", trigger({Action::STOP{}}, "demo"), R"({"input":{"action":"STOP","path":"demo"}})"},
      {"other action text unchanged", trigger({Action::Other{"pause"}}, "demo"),
       R"({"input":{"action":"pause","path":"demo"}})"},
      {"empty path stays empty", trigger({Action::START{}}, ""),
       R"({"input":{"action":"START","path":""}})"},
      {"path copied unchanged", trigger({Action::STOP{}}, " a/\"b\"\\c ü "),
       R"({"input":{"action":"STOP","path":" a/\"b\"\\c ü "}})"},
      {"project path as projectPath", play("demo"), R"({"input":{"projectPath":"demo"}})"},
      {"empty project path stays empty", play(""), R"({"input":{"projectPath":""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked before the text so that even the case with no variables must give an object.
    ASSERT_TRUE(c.variables.is_object());
    // write_sorted makes the comparison independent of the order in which keys were inserted.
    EXPECT_EQ(json::write_sorted(c.variables), c.expected);
  }
}

TEST(CatalogueVariables, ActionComesBeforePathEvenUnsorted) {
  Json variables = trigger({mts::ScriptTriggerAction::START{}}, "demo");
  // boost::json::serialize keeps insertion order, so this catches path being inserted before
  // action, which the sorted comparison above cannot see.
  EXPECT_EQ(boost::json::serialize(variables), R"({"input":{"action":"START","path":"demo"}})");
}

// --- Decoding --------------------------------------------------------------

// One decoding case: the data as received, and either the record expected
// or the failure text expected.
template <class Data>
struct DecodeCase {
  std::string data;
  // Set for a success case; left empty for a failure case, where failure holds the exact text.
  std::optional<Data> expected;
  // Defaults to empty so that success cases can omit it.
  std::string_view failure = {};
};

// Each case gets a fresh operation with default variables.
template <class Q>
void check_decoding(const std::vector<DecodeCase<typename Q::ResponseData>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // raw_with adds the "partial" error, so every success case also checks that decoding keeps the
    // errors.
    auto decoded = QueryOperation<Q>(typename Q::Variables{}).decode(raw_with(c.data));
    if (c.expected) {
      ASSERT_TRUE(decoded.ok()) << decoded.error();
      ASSERT_TRUE(decoded->data.has_value());
      EXPECT_EQ(*decoded->data, *c.expected);
      ASSERT_TRUE(decoded->errors.has_value());
      ASSERT_EQ(decoded->errors->size(), 1u);
      EXPECT_EQ(decoded->errors->front().message, "partial");
    } else {
      // Failure texts are compared whole, so the exact wording of the decoder's messages is under
      // test.
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error(), c.failure);
    }
  }
}

TEST(CatalogueDecoding, BasicSystemInfo) {
  using System = bsi::BasicSystemInfoSystem;
  // Wraps a system record as the expected success value.
  auto ok = [](System system) { return std::optional(bsi::ResponseData{std::move(system)}); };
  // name may be null or absent, both giving an empty name, while serial and version are required
  // strings. Field order does not matter, and unknown keys are ignored even when repeated ("x"). A
  // repeated known field at either level fails with duplicate field, even when both values are
  // null.
  check_decoding<bsi::BasicSystemInfo>({
      {R"({"system": {"serial": "X100", "version": "1.0", "name": "Lab"}})",
       ok({"X100", "1.0", "Lab"})},
      {R"({"system": {"serial": "X100", "version": "1.0", "name": null}})",
       ok({"X100", "1.0", {}})},
      {R"({"system": {"serial": "X100", "version": "1.0"}})", ok({"X100", "1.0", {}})},
      {R"({"system": {"serial": "", "version": "", "name": ""}})", ok({"", "", ""})},
      {R"({"system": {"version": "1", "name": "Lab", "serial": "X", "up": 5}, "x": 1, "x": 2})",
       ok({"X", "1", "Lab"})},
      {R"({})", {}, "missing field `system`"},
      {R"({"system": null})", {}, "invalid type: null, expected struct BasicSystemInfoSystem"},
      {R"({"system": []})", {}, "invalid type: sequence, expected struct BasicSystemInfoSystem"},
      {R"([])", {}, "invalid type: sequence, expected struct ResponseData"},
      {R"({"system": {"version": "1.0"}})", {}, "missing field `serial`"},
      {R"({"system": {"serial": "X100"}})", {}, "missing field `version`"},
      {R"({"system": {"serial": null, "version": "1.0"}})", {},
       "invalid type: null, expected a string"},
      {R"({"system": {"serial": "X100", "version": 1}})", {},
       "invalid type: integer `1`, expected a string"},
      {R"({"system": {"serial": "X100", "version": "1.0", "name": 5}})", {},
       "invalid type: integer `5`, expected a string"},
      {R"({"system": {"serial": "X100", "version": "1.0", "serial": "X200"}})", {},
       "duplicate field `serial`"},
      {R"({"system": {"serial": "X100", "version": "1.0", "name": null, "name": null}})", {},
       "duplicate field `name`"},
      {R"({"system": {"serial": "X", "version": "1"}, "system": {"serial": "X", "version": "1"}})",
       {}, "duplicate field `system`"},
  });
}

TEST(CatalogueDecoding, ManuallyTriggerScript) {
  using Data = mts::ResponseData;
  using Script = mts::ManuallyTriggerScriptManuallyTriggerScriptScript;
  using Status = mts::ScriptStatus;
  // Builds the expected success value whose script carries the given status.
  auto with_status = [](Status status) { return std::optional(Data{{Script{status}}}); };
  const auto without_status = std::optional(Data{{Script{}}});
  // The script itself is empty here, which is what a null or missing script decodes to.
  const auto without_script = std::optional(Data{{std::nullopt}});
  // {"manuallyTriggerScript": {"script": {"status": <status>}}}
  auto status = [](std::string_view status) {
    // The argument is spliced in as raw JSON, so callers supply their own quotes: status("null")
    // gives a JSON null and status(R"("LOADED")") gives a string.
    return std::string(R"({"manuallyTriggerScript": {"script": {"status": )").append(status) + "}}}";
  };
  // Statuses match case-sensitively: "PAUSED", lowercase "running" and "" become Other with their
  // text kept. Status and script may each be null or absent, but manuallyTriggerScript is required
  // and may not be null. A status that is not a string fails even when the type is otherwise
  // right.
  check_decoding<mts::ManuallyTriggerScript>({
      {status(R"("RUNNING")"), with_status({Status::RUNNING{}})},
      {status(R"("LOADED")"), with_status({Status::LOADED{}})},
      {status(R"("ERROR")"), with_status({Status::ERROR{}})},
      {status(R"("PAUSED")"), with_status({Status::Other{"PAUSED"}})},
      {status(R"("running")"), with_status({Status::Other{"running"}})},
      {status(R"("")"), with_status({Status::Other{""}})},
      {status("null"), without_status},
      {status("1"), {}, "invalid type: integer `1`, expected a string"},
      {status("true"), {}, "invalid type: boolean `true`, expected a string"},
      {status(R"(["RUNNING"])"), {}, "invalid type: sequence, expected a string"},
      {status("{}"), {}, "invalid type: map, expected a string"},
      {R"({"manuallyTriggerScript": {"script": {}}})", without_status},
      {R"({"manuallyTriggerScript": {"script": null}})", without_script},
      {R"({"manuallyTriggerScript": {}})", without_script},
      {R"({"manuallyTriggerScript": {"script": {"status": "LOADED", "path": "x"}, "id": 3}})",
       with_status({Status::LOADED{}})},
      {R"({"manuallyTriggerScript": null})", {},
       "invalid type: null, expected struct ManuallyTriggerScriptManuallyTriggerScript"},
      {R"({})", {}, "missing field `manuallyTriggerScript`"},
      {R"({"manuallyTriggerScript": {"script": "demo"}})", {},
       "invalid type: string \"demo\", expected struct "
       "ManuallyTriggerScriptManuallyTriggerScriptScript"},
      {R"({"manuallyTriggerScript": {"script": {"status": "RUNNING", "status": null}}})", {},
       "duplicate field `status`"},
  });
}

TEST(CatalogueDecoding, PlaySequence) {
  auto ok = [](std::string id) { return std::optional(ps::ResponseData{{std::move(id)}}); };
  // id is a required string: the number 42 is rejected rather than converted, while an empty
  // string is accepted. Unknown keys such as description and extra are ignored.
  check_decoding<ps::PlaySequence>({
      {R"({"playSequence": {"id": "42"}})", ok("42")},
      {R"({"playSequence": {"id": ""}})", ok("")},
      {R"({"playSequence": {"description": "intro", "id": "7"}, "extra": null})", ok("7")},
      {R"({"playSequence": {"id": 42}})", {}, "invalid type: integer `42`, expected a string"},
      {R"({"playSequence": {"id": null}})", {}, "invalid type: null, expected a string"},
      {R"({"playSequence": {}})", {}, "missing field `id`"},
      {R"({})", {}, "missing field `playSequence`"},
      {R"({"playSequence": null})", {},
       "invalid type: null, expected struct PlaySequencePlaySequence"},
      {R"({"playSequence": {"id": "1", "id": "2"}})", {}, "duplicate field `id`"},
  });
}

// With no data member, decode succeeds with data absent. The empty errors list stays a present
// list, and the extensions object is carried through as given.
TEST(CatalogueDecoding, NoDataIsNoFailureAndKeepsTheErrors) {
  RawOperationResponse raw;
  raw.errors = std::vector<GraphQLError>{};
  raw.extensions = JsonObject{{"trace", 1}};
  auto decoded = QueryOperation<ps::PlaySequence>(ps::Variables{}).decode(std::move(raw));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_FALSE(decoded->data.has_value());
  ASSERT_TRUE(decoded->errors.has_value());
  EXPECT_TRUE(decoded->errors->empty());
  ASSERT_TRUE(decoded->extensions.has_value());
  EXPECT_EQ(decoded->extensions->at("trace"), 1);
}

}  // namespace
}  // namespace pelorin::graphql
