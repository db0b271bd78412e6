// The strict JSON reader: what it accepts, the failure texts it gives, the
// record of repeated keys, and the scalar readers.

#include <gtest/gtest.h>

#include <string>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace pelorin::json {
namespace {

// Returns the failure text, or the marker (parsed) on success, so a test expecting a failure shows
// a readable mismatch.
std::string parse_failure(std::string_view text) {
  auto parsed = parse(text);
  return parsed.ok() ? "(parsed)" : parsed.error();
}

// Spaces, tabs, CR and LF are allowed around the single value. The scalar loop round-trips through
// write_sorted, so the u64 maximum and the i64 minimum must come back exactly.
TEST(JsonParse, AcceptsOneValueWithWhiteSpaceAround) {
  auto parsed = parse(" \n\t{\"a\": [1, -2, 3.5, true, null, \"x\"]}\r\n ");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(write_sorted(*parsed), R"({"a":[1,-2,3.5,true,null,"x"]})");
  for (std::string_view scalar : {"0", "\"\"", "null", "18446744073709551615", "-9223372036854775808"}) {
    auto value = parse(scalar);
    ASSERT_TRUE(value.ok()) << scalar << ": " << value.error();
    EXPECT_EQ(write_sorted(*value), scalar);
  }
}

struct FailureCase {
  std::string_view input;
  std::string_view failure;
};

class JsonParseFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(JsonParseFailure, SaysWhatIsWrongAndWhere) {
  EXPECT_EQ(parse_failure(GetParam().input), GetParam().failure) << GetParam().input;
}

// Lines and columns start at 1 and point just past what was read: "   " ends at column 4 and "[1,"
// at column 4. Comments, single quotes, trailing commas and a bare minus are rejected. Invalid
// UTF-8 is reported at the offending byte, and a lone surrogate escape at the end of the escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonParseFailure,
    testing::Values(
        FailureCase{"", "EOF while parsing a value at line 1 column 1"},
        FailureCase{"   ", "EOF while parsing a value at line 1 column 4"},
        FailureCase{"{\"a\":1234", "EOF while parsing an object at line 1 column 10"},
        FailureCase{"[1,", "EOF while parsing a list at line 1 column 4"},
        FailureCase{"{\"a\":[{}", "EOF while parsing a list at line 1 column 9"},
        FailureCase{"[\"ab", "EOF while parsing a string at line 1 column 5"},
        FailureCase{"{\"a\\\"b", "EOF while parsing a string at line 1 column 7"},
        FailureCase{"tru", "EOF while parsing a value at line 1 column 4"},
        FailureCase{"{} x", "trailing characters at line 1 column 4"},
        FailureCase{"1 2", "trailing characters at line 1 column 3"},
        FailureCase{"{}\n\n  }", "trailing characters at line 3 column 3"},
        FailureCase{"{\"a\" 1}", "unexpected character `1` at line 1 column 6"},
        FailureCase{"{\"a\":1,}", "unexpected character `}` at line 1 column 8"},
        FailureCase{"[1,]", "unexpected character `]` at line 1 column 4"},
        FailureCase{"{\n  'a': 1}", "unexpected character `'` at line 2 column 3"},
        FailureCase{"[1] // note", "trailing characters at line 1 column 5"},
        FailureCase{"nul1", "invalid literal, expected `null` at line 1 column 1"},
        FailureCase{"[true, fals]", "invalid literal, expected `false` at line 1 column 8"},
        FailureCase{"\xC3\xA9", "unexpected byte 0xc3 at line 1 column 1"},
        FailureCase{"\"a\tb\"", "control character in a string at line 1 column 3"},
        FailureCase{"\"\\x\"", "invalid escape in a string at line 1 column 3"},
        FailureCase{"\"\\u12G4\"", "invalid \\u escape in a string at line 1 column 6"},
        FailureCase{"\"\\ud800\"", "lone surrogate in a \\u escape at line 1 column 8"},
        FailureCase{"\"\xFF\"", "invalid UTF-8 in a string at line 1 column 2"},
        FailureCase{"\"\xC3(\"", "invalid UTF-8 in a string at line 1 column 2"},
        FailureCase{"-", "EOF while parsing a value at line 1 column 2"}));

// Builds depth opening brackets followed by as many closing ones. 128 levels parse, and 129 fail
// at the column of the 129th bracket.
TEST(JsonParse, LimitsNesting) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)).ok());
  EXPECT_EQ(parse_failure(nested(129)), "recursion limit exceeded at line 1 column 129");
  // Far beyond the limit: still a plain failure, no deep recursion anywhere.
  EXPECT_EQ(parse_failure(nested(1'000'000)), "recursion limit exceeded at line 1 column 129");
}

// is_duplicated is kept per object: the outer k repeats across nested values, the inner k and z
// repeat inside their own objects, and a key seen three times (w) counts as repeated.
TEST(JsonParse, RemembersRepeatedKeysPerObject) {
  auto parsed = parse(R"({"k":1,"x":{"k":2,"k":3,"y":[{"z":1,"z":2}]},"k":4,"w":0,"w":0,"w":0})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto& outer = parsed->get_object();
  EXPECT_TRUE(is_duplicated(outer, "k"));
  EXPECT_TRUE(is_duplicated(outer, "w"));
  EXPECT_FALSE(is_duplicated(outer, "x"));
  EXPECT_FALSE(is_duplicated(outer, "y"));
  const auto& inner = outer.at("x").get_object();
  EXPECT_TRUE(is_duplicated(inner, "k"));
  EXPECT_FALSE(is_duplicated(inner, "y"));
  EXPECT_TRUE(is_duplicated(inner.at("y").get_array()[0].get_object(), "z"));
  // The last value of a repeated key stands; the record of repeats is not
  // part of the value's written form.
  EXPECT_EQ(write_sorted(*parsed), R"({"k":4,"w":0,"x":{"k":3,"y":[{"z":2}]}})");
}

// A key that recurs only across different objects, whether nested or sibling array elements, is a
// repeat in none of them.
TEST(JsonParse, SameKeyInSiblingAndNestedObjectsIsNoRepeat) {
  auto parsed = parse(R"({"a":{"a":{"a":1}},"b":{"a":1,"b":2},"c":[{"a":1},{"a":2}]})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto& outer = parsed->get_object();
  for (auto key : {"a", "b", "c"}) EXPECT_FALSE(is_duplicated(outer, key)) << key;
  EXPECT_FALSE(is_duplicated(outer.at("a").get_object(), "a"));
  EXPECT_FALSE(is_duplicated(outer.at("b").get_object(), "a"));
  EXPECT_FALSE(is_duplicated(outer.at("c").get_array()[1].get_object(), "a"));
}

// Forty distinct keys and later repeats test the record beyond small objects. Keys are compared
// after unescaping, so the escaped forms repeat k39 and long\nkey.
TEST(JsonParse, RemembersRepeatsInLargeObjectsAndEscapedKeys) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k7":0,"\u006b39":1,"long\nkey":2,"long\u000akey":3})";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const auto& object = parsed->get_object();
  EXPECT_TRUE(is_duplicated(object, "k7"));
  EXPECT_TRUE(is_duplicated(object, "k39"));
  EXPECT_TRUE(is_duplicated(object, "long\nkey"));
  EXPECT_FALSE(is_duplicated(object, "k8"));
}

// Large texts are measured in a first pass and built at their final sizes;
// small ones are built in one pass. White space after the value takes a
// text from one way to the other without changing what it says.
std::string measured(std::string_view text) { return std::string(text) + std::string(100'000, ' '); }

TEST(JsonParse, LargeTextsGiveTheSameValuesAndFailures) {
  // Replacing two bytes at every seventh position fills the 10,000-byte string with \n escapes, so
  // long strings and keys decode from many pieces.
  std::string escaped(10'000, 'e');
  for (std::size_t i = 0; i < escaped.size(); i += 7) escaped.replace(i, 2, "\\n");  // arrives in parts
  std::string many_keys = "{";
  // Keys k0 to k29 and then k0 to k9 again, plus a final k0, so exactly the first ten keys repeat,
  // as the loop further down checks.
  for (int i = 0; i < 40; ++i) many_keys += "\"k" + std::to_string(i % 30) + "\":" + std::to_string(i) + ",";
  many_keys += "\"k0\":[]}";
  const std::string texts[] = {
      R"({"k":1,"x":{"k":2,"k":3,"y":[{"z":1,"z":2}]},"k":4,"w":0,"w":0,"w":{}})",
      "[\"" + escaped + "\",{\"" + escaped + "\":1,\"" + escaped + "\":[2]},[[],{}],-1.5e3,true,null]",
      many_keys,
  };
  for (const auto& text : texts) {
    auto small = parse(text);
    auto large = parse(measured(text));
    ASSERT_TRUE(small.ok() && large.ok()) << text.substr(0, 80);
    // Comparing values checks the large path against the small one for the same text.
    EXPECT_EQ(*small, *large) << text.substr(0, 80);  // the record of repeated keys included
    // A text given up to the parse goes as it is parsed, with the same value.
    std::string given_up = measured(text);
    auto discarded = parse_discarding(std::move(given_up));
    ASSERT_TRUE(discarded.ok()) << text.substr(0, 80);
    EXPECT_EQ(*small, *discarded) << text.substr(0, 80);
    // The emptied string shows that the input was taken from the caller's variable, not left
    // intact.
    EXPECT_TRUE(given_up.empty());
  }
  // Megabytes of values, the text given back as they are read.
  std::string numbers = "[" + std::string(4'000'000, ' ');
  for (int i = 0; i < 1'000'000; ++i) numbers += "12345,";
  numbers += R"({"k":"\n","k":-1.5}])";
  auto read = parse(numbers);
  auto discarded = parse_discarding(std::move(numbers));
  ASSERT_TRUE(read.ok() && discarded.ok());
  EXPECT_EQ(*read, *discarded);
  // Padding takes many_keys through the large path, where repeats must still be recorded: keys
  // below k10 repeat.
  auto parsed = parse(measured(many_keys));
  const auto& object = parsed->get_object();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(is_duplicated(object, "k" + std::to_string(i)), i < 10) << i;
  }

  // Each malformed input must give the same failure text, line and column included, on either
  // path.
  for (std::string_view bad : {"[1,x]", R"({"a":1,})", "[\"\\x\"]", "\"\\ud800\"", "[1] 2", "{\"a\" 1}"}) {
    EXPECT_EQ(parse_failure(measured(bad)), parse_failure(bad)) << bad;
  }
  // The depth limit holds on the large path and for unterminated input. An EOF column counts the
  // padding: 100,002 is one past the bracket and 100,000 spaces.
  EXPECT_EQ(parse_failure(measured(std::string(200, '['))), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_failure(std::string(100'000, '[')), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_failure("[" + std::string(100'000, ' ')), "EOF while parsing a list at line 1 column 100002");
}

struct DescriptionCase {
  std::string_view json;
  // How failure texts describe the value found: its kind, and for scalars the value in backticks
  // or quotes.
  std::string_view found;  // as failure texts name it
};

// invalid_type and invalid_value describe the found value the same way. Floats always show a
// fraction or an exponent: 1e3 appears as 1000.0 and -2.5e-7 with a two-digit exponent. Strings
// are quoted with their escapes.
TEST(JsonFields, DescribesWhatWasFound) {
  const DescriptionCase cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.0", "floating point `2.0`"},
      {"1e3", "floating point `1000.0`"},
      {"0.1", "floating point `0.1`"},
      {"-2.5e-7", "floating point `-2.5e-07`"},
      {"\"3\"", "string \"3\""},
      {"\"a\\\"b\\n\"", "string \"a\\\"b\\n\""},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.json);
    ASSERT_TRUE(value.ok()) << c.json;
    EXPECT_EQ(invalid_type(*value, "T"), "invalid type: " + std::string(c.found) + ", expected T") << c.json;
    EXPECT_EQ(invalid_value(*value, "T"), "invalid value: " + std::string(c.found) + ", expected T") << c.json;
  }
}

// Sends the value to the scalar reader named by type, any other name meaning read_string, and
// returns the value as text or the failure text.
std::string read_as(std::string_view json, std::string_view type) {
  auto value = parse(json);
  if (!value) return "(unparsable)";
  auto text = [](auto result) -> std::string {
    if (!result) return result.error();
    // Strings are returned as they are and numbers through std::to_string, so both kinds compare
    // as plain text.
    if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, std::string>) return *result;
    else return std::to_string(*result);
  };
  if (type == "u64") return text(read_u64(*value));
  if (type == "i32") return text(read_i32(*value));
  return text(read_string(*value));
}

TEST(JsonFields, ReadsScalarsStrictly) {
  // Readers never convert: a float with a zero fraction and a numeric string are wrong types. An
  // integer outside the range is a wrong value, but 18446744073709551616, above the u64 maximum,
  // is described as floating point and so fails as a type.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"u64", "0", "0"},
      {"u64", "18446744073709551615", "18446744073709551615"},
      {"u64", "-1", "invalid value: integer `-1`, expected u64"},
      {"u64", "2.0", "invalid type: floating point `2.0`, expected u64"},
      {"u64", "1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"u64", "\"3\"", "invalid type: string \"3\", expected u64"},
      {"u64", "18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"u64", "null", "invalid type: null, expected u64"},
      {"i32", "-2147483648", "-2147483648"},
      {"i32", "2147483647", "2147483647"},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"i32", "18446744073709551615", "invalid value: integer `18446744073709551615`, expected i32"},
      {"i32", "5.0", "invalid type: floating point `5.0`, expected i32"},
      {"string", "\"\"", ""},
      {"string", "42", "invalid type: integer `42`, expected a string"},
      {"string", "{}", "invalid type: map, expected a string"},
  };
  for (const auto& [type, json, read] : cases) {
    EXPECT_EQ(read_as(json, type), read) << type << " " << json;
  }
}

}  // namespace
}  // namespace pelorin::json
