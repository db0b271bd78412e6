// The raw GraphQL response record: how it is read from JSON, and its text
// forms.

#include <gtest/gtest.h>

#include <string>

#include "core/graphql/response.hpp"
#include "core/json/reader.hpp"

namespace pelorin::graphql {
namespace {

// The record's trace form, or the reason it could not be read.
std::string decoded(std::string_view text) {
  // Folds the three outcomes into one string with distinct prefixes, so a JSON syntax failure, a
  // failure of the record rules and a success cannot be mistaken for one another.
  auto value = json::parse(text);
  if (!value) return "unparsable: " + value.error();
  auto response = decode_raw_response(std::move(*value));
  if (!response) return "failure: " + response.error();
  // Wrapped in optional so the text carries the Some(...) shell that a present response prints
  // with.
  return text_form(std::optional(*response));
}

struct DecodeCase {
  std::string_view name;
  std::string_view json;
  std::string_view expected;
};

// Value-parameterised fixture shared by the accepted and rejected tables below, each case giving
// its input JSON and the exact text decoded must return.
class RawResponseDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(RawResponseDecode, ReadsByTheRecordRules) {
  EXPECT_EQ(decoded(GetParam().json), GetParam().expected) << GetParam().json;
}

// Null members read as absent, but an empty errors array stays a present empty list. data may be
// any JSON kind, and path indices cover the full i32 range in both directions. Unknown keys are
// ignored at every level even when repeated, while repeated keys inside data keep the last value,
// as the generic reader does.
INSTANTIATE_TEST_SUITE_P(
    Accepted, RawResponseDecode,
    testing::Values(
        DecodeCase{"empty", "{}", "Some(Response { data: None, errors: None, extensions: None })"},
        DecodeCase{"null_members", R"({"data":null,"errors":null,"extensions":null})",
                   "Some(Response { data: None, errors: None, extensions: None })"},
        DecodeCase{"empty_error_list_is_a_list", R"({"errors":[]})",
                   "Some(Response { data: None, errors: Some([]), extensions: None })"},
        DecodeCase{"data", R"({"data":{"playSequence":{"id":"7"}}})",
                   R"(Some(Response { data: Some(Object {"playSequence": Object {"id": String("7")}}), errors: None, extensions: None }))"},
        DecodeCase{"data_of_any_kind", R"({"data":[1,"x"]})",
                   R"(Some(Response { data: Some(Array [Number(1), String("x")]), errors: None, extensions: None }))"},
        DecodeCase{"full_error",
                   R"({"errors":[{"message":"invalid args","locations":[{"line":2,"column":5}],)"
                   R"("path":["system",0,-2147483648,2147483647],"extensions":{"code":"E1","a":null}}],)"
                   R"("extensions":{"cost":1.5}})",
                   R"(Some(Response { data: None, errors: Some([Error { message: "invalid args", )"
                   R"(locations: Some([Location { line: 2, column: 5 }]), )"
                   R"(path: Some([Key("system"), Index(0), Index(-2147483648), Index(2147483647)]), )"
                   R"(extensions: Some({"a": Null, "code": String("E1")}) }]), extensions: Some({"cost": Number(1.5)}) }))"},
        DecodeCase{"optional_error_members_null", R"({"errors":[{"message":"m","locations":null,"path":null,"extensions":null}]})",
                   R"(Some(Response { data: None, errors: Some([Error { message: "m", locations: None, path: None, extensions: None }]), extensions: None }))"},
        DecodeCase{"unknown_keys_ignored_at_every_level",
                   R"({"x":1,"x":2,"errors":[{"message":"m","y":[],"y":{},"locations":[{"line":1,"column":2,"z":0,"z":1}]}]})",
                   R"(Some(Response { data: None, errors: Some([Error { message: "m", locations: Some([Location { line: 1, column: 2 }]), path: None, extensions: None }]), extensions: None }))"},
        DecodeCase{"repeated_keys_inside_data_are_left_to_its_reader", R"({"data":{"a":1,"a":2}})",
                   R"(Some(Response { data: Some(Object {"a": Number(2)}), errors: None, extensions: None }))"}),
    [](const auto& info) { return std::string(info.param.name); });

// Wrong kinds name what was found and what was expected. line and column must be integers within
// i32: 2147483648, one past the maximum, fails as a value, while 1.0 and 1e0 fail as types, the
// exponent form printing as 1.0. Path segments accept only strings and i32 integers. Repeating a
// known member of a response, an error or a location fails.
INSTANTIATE_TEST_SUITE_P(
    Rejected, RawResponseDecode,
    testing::Values(
        DecodeCase{"not_an_object", "[]", "failure: invalid type: sequence, expected struct OperationResponse"},
        DecodeCase{"null", "null", "failure: invalid type: null, expected struct OperationResponse"},
        DecodeCase{"errors_not_a_list", R"({"errors":{}})", "failure: invalid type: map, expected a sequence"},
        DecodeCase{"error_not_an_object", R"({"errors":["x"]})",
                   "failure: invalid type: string \"x\", expected struct GraphQLError"},
        DecodeCase{"message_missing", R"({"errors":[{"path":[]}]})", "failure: missing field `message`"},
        DecodeCase{"message_null", R"({"errors":[{"message":null}]})",
                   "failure: invalid type: null, expected a string"},
        DecodeCase{"message_not_text", R"({"errors":[{"message":42}]})",
                   "failure: invalid type: integer `42`, expected a string"},
        DecodeCase{"line_missing", R"({"errors":[{"message":"m","locations":[{"column":1}]}]})",
                   "failure: missing field `line`"},
        DecodeCase{"line_too_large", R"({"errors":[{"message":"m","locations":[{"line":2147483648,"column":1}]}]})",
                   "failure: invalid value: integer `2147483648`, expected i32"},
        DecodeCase{"column_too_small", R"({"errors":[{"message":"m","locations":[{"line":1,"column":-2147483649}]}]})",
                   "failure: invalid value: integer `-2147483649`, expected i32"},
        DecodeCase{"line_with_fraction", R"({"errors":[{"message":"m","locations":[{"line":1.0,"column":1}]}]})",
                   "failure: invalid type: floating point `1.0`, expected i32"},
        DecodeCase{"line_with_exponent", R"({"errors":[{"message":"m","locations":[{"line":1e0,"column":1}]}]})",
                   "failure: invalid type: floating point `1.0`, expected i32"},
        DecodeCase{"location_as_array", R"({"errors":[{"message":"m","locations":[[1,2]]}]})",
                   "failure: invalid type: sequence, expected struct ErrorLocation"},
        DecodeCase{"index_with_fraction", R"({"errors":[{"message":"m","path":[1.5]}]})",
                   "failure: invalid type: floating point `1.5`, expected a path segment (a string or an i32)"},
        DecodeCase{"index_too_large", R"({"errors":[{"message":"m","path":[4294967296]}]})",
                   "failure: invalid value: integer `4294967296`, expected a path segment (a string or an i32)"},
        DecodeCase{"index_huge", R"({"errors":[{"message":"m","path":[18446744073709551615]}]})",
                   "failure: invalid value: integer `18446744073709551615`, expected a path segment (a string or an i32)"},
        DecodeCase{"segment_bool", R"({"errors":[{"message":"m","path":[true]}]})",
                   "failure: invalid type: boolean `true`, expected a path segment (a string or an i32)"},
        DecodeCase{"segment_null", R"({"errors":[{"message":"m","path":[null]}]})",
                   "failure: invalid type: null, expected a path segment (a string or an i32)"},
        DecodeCase{"segment_object", R"({"errors":[{"message":"m","path":[{}]}]})",
                   "failure: invalid type: map, expected a path segment (a string or an i32)"},
        DecodeCase{"extensions_not_a_map", R"({"extensions":[]})", "failure: invalid type: sequence, expected a map"},
        DecodeCase{"error_extensions_not_a_map", R"({"errors":[{"message":"m","extensions":"x"}]})",
                   "failure: invalid type: string \"x\", expected a map"},
        DecodeCase{"data_twice", R"({"data":null,"data":{}})", "failure: duplicate field `data`"},
        DecodeCase{"errors_twice", R"({"errors":[],"errors":[]})", "failure: duplicate field `errors`"},
        DecodeCase{"extensions_twice", R"({"extensions":{},"extensions":{}})", "failure: duplicate field `extensions`"},
        DecodeCase{"message_twice", R"({"errors":[{"message":"a","message":"b"}]})", "failure: duplicate field `message`"},
        DecodeCase{"path_twice", R"({"errors":[{"message":"a","path":[],"path":[]}]})", "failure: duplicate field `path`"},
        DecodeCase{"column_twice", R"({"errors":[{"message":"a","locations":[{"line":1,"column":1,"column":2}]}]})",
                   "failure: duplicate field `column`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GraphQLTextForm, ErrorListAsInUserTexts) {
  // An error with one location and a single key path segment, and no extensions.
  GraphQLError error{"invalid args", std::vector{ErrorLocation{2, 5}},
                     std::vector{PathSegment{PathSegment::Key{"manuallyTriggerScript"}}}, std::nullopt};
  EXPECT_EQ(text_form(std::vector{error}),
            R"([Error { message: "invalid args", locations: Some([Location { line: 2, column: 5 }]), )"
            R"(path: Some([Key("manuallyTriggerScript")]), extensions: None }])");
  // An empty list prints as bare brackets.
  EXPECT_EQ(text_form(std::vector<GraphQLError>{}), "[]");

  // An empty locations list prints as Some([]), distinct from None, and extension keys come out
  // sorted, a before z.
  GraphQLError second{"b", std::vector<ErrorLocation>{}, std::vector{PathSegment{PathSegment::Index{-1}}},
                      JsonObject{{"z", 1}, {"a", JsonObject{}}}};
  EXPECT_EQ(text_form(std::vector{second}),
            R"([Error { message: "b", locations: Some([]), path: Some([Index(-1)]), extensions: Some({"a": Object {}, "z": Number(1)}) }])");
  // Strips the brackets from a one-element list to leave the entry's text, so the two-element
  // check below requires the entries in order, joined by a comma and a space.
  auto entry = [](const GraphQLError& e) {
    const std::string list = text_form(std::vector{e});
    return list.substr(1, list.size() - 2);
  };
  EXPECT_EQ(text_form(std::vector{error, second}), "[" + entry(error) + ", " + entry(second) + "]");
}

TEST(GraphQLTextForm, JsonValues) {
  // Numbers keep their form: an integer prints without a fraction, 2.0 keeps its fraction, and
  // 1e300 prints as 1e+300. Strings print quoted and escaped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"null", "Null"},
      {"true", "Bool(true)"},
      {"false", "Bool(false)"},
      {"-7", "Number(-7)"},
      {"18446744073709551615", "Number(18446744073709551615)"},
      {"2.0", "Number(2.0)"},
      {"-0.25", "Number(-0.25)"},
      {"1e300", "Number(1e+300)"},
      {"\"a\\\"b\"", R"(String("a\"b"))"},
      {"[]", "Array []"},
      {"{}", "Object {}"},
      {R"([[1],{"b":[],"a":{"d":null,"c":true}}])",
       R"(Array [Array [Number(1)], Object {"a": Object {"c": Bool(true), "d": Null}, "b": Array []}])"},
      // Repeated keys: the last value, once.
      {R"({"k":1,"k":2})", R"(Object {"k": Number(2)})"},
      // Keys ascending by code point.
      {R"({"é":1,"z":2,"Z":3,"":4})", R"(Object {"": Number(4), "Z": Number(3), "z": Number(2), "é": Number(1)})"},
  };
  for (const auto& [json, text] : cases) {
    auto value = json::parse(json);
    ASSERT_TRUE(value.ok()) << json;
    EXPECT_EQ(text_form(*value), text) << json;
  }
}

TEST(GraphQLTextForm, AbsentResponse) {
  // An absent response prints as None, the counterpart of the Some(...) forms above.
  EXPECT_EQ(text_form(std::optional<RawOperationResponse>{}), "None");
}

}  // namespace
}  // namespace pelorin::graphql
