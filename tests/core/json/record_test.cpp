// Records read field by field: which members are required, optional,
// repeated or ignored, the failure texts, and values taken over when the
// record is read from an rvalue.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"

namespace pelorin::json {
namespace {

// One field of each kind.
struct Sample {
  // Required: an absent key fails with "missing field `name`", and a null is handed to
  // read_string, which rejects it.
  std::string name;
  // An absent key and a null both leave it empty, so neither can be told apart from the other in
  // the result.
  std::optional<std::int32_t> level;
  // Each element goes through read_u64, so a negative number such as -1 fails the whole record.
  std::optional<std::vector<std::uint64_t>> ids;
  // Repeated keys inside the object are left to read_map; in the cases the last one wins, so
  // {"k":1,"k":2} keeps 2.
  std::optional<boost::json::object> extra;
  // Takes any JSON value, including 0 or an array, but a null still counts as absent.
  std::optional<boost::json::value> payload;
};

// Forwarding keeps the value category: an lvalue is copied from, while an rvalue lets the reader
// take over its arrays and strings.
template <class Value>
Result<Sample, std::string> read_sample(Value&& value) {
  // "Sample" is the name in the type failures ("expected struct Sample"). The tag is checked
  // before the fields, which are then read in this order, so the first failure in that order is
  // the result.
  return read_record<Sample>(std::forward<Value>(value), "Sample", tag("kind", "sample"),
                             field("name", &Sample::name, read_string),
                             field("level", &Sample::level, read_i32),
                             field("ids", &Sample::ids, list_of(read_u64)),
                             field("extra", &Sample::extra, read_map),
                             field("payload", &Sample::payload, read_any));
}

// Flattens a result into one comparable line. Each id is followed by ';', so an empty list leaves
// two spaces: "ids  extra".
std::string text_of(const Result<Sample, std::string>& sample) {
  if (!sample) return "failure: " + sample.error();
  std::string text = "name " + sample->name;
  text += " level " + (sample->level ? std::to_string(*sample->level) : "none");
  text += " ids ";
  if (!sample->ids) text += "none";
  else for (auto id : *sample->ids) text += std::to_string(id) + ";";
  // Maps are written with sorted keys, so {"b":1,"a":[]} becomes {"a":[],"b":1} whatever order the
  // input had.
  text += " extra " + (sample->extra ? write_sorted(*sample->extra) : "none");
  text += " payload " + (sample->payload ? write_sorted(*sample->payload) : "none");
  return text;
}

// Read both ways, which must agree.
std::string read(std::string_view json) {
  auto value = parse(json);
  // A parse failure becomes the returned text, so it fails the case's comparison rather than
  // stopping the table.
  if (!value) return "unparsable: " + value.error();
  const std::string copied = text_of(read_sample(*value));
  // Reads a fresh copy as an rvalue; the moving path must give the same text as the copying path.
  EXPECT_EQ(text_of(read_sample(boost::json::value(*value))), copied) << json;
  return copied;
}

TEST(JsonRecord, ReadsByTheRecordRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"kind":"sample","name":"a"})", "name a level none ids none extra none payload none"},
      {R"({"name":"a","kind":"sample","level":null,"ids":null,"extra":null,"payload":null})",
       "name a level none ids none extra none payload none"},
      {R"({"kind":"sample","name":"a","level":-3,"ids":[1,2],"extra":{"b":1,"a":[]},"payload":[{"x":null}]})",
       R"(name a level -3 ids 1;2; extra {"a":[],"b":1} payload [{"x":null}])"},
      {R"({"kind":"sample","name":"","ids":[],"extra":{},"payload":0})",
       "name  level none ids  extra {} payload 0"},
      // Keys the record does not list are ignored, repeated or not.
      {R"({"kind":"sample","name":"a","other":1,"other":2,"Name":3})",
       "name a level none ids none extra none payload none"},
      // Repeats inside a value are its reader's business.
      {R"({"kind":"sample","name":"a","extra":{"k":1,"k":2}})", R"(name a level none ids none extra {"k":2} payload none)"},

      {"[]", "failure: invalid type: sequence, expected struct Sample"},
      {"null", "failure: invalid type: null, expected struct Sample"},
      {R"({"name":"a"})", "failure: missing field `kind`"},
      {R"({"kind":"other","name":"a"})", "failure: unknown variant `other`, expected `sample`"},
      {R"({"kind":1,"name":"a"})", "failure: invalid type: integer `1`, expected a string"},
      {R"({"kind":"sample","kind":"sample","name":"a"})", "failure: duplicate field `kind`"},
      {R"({"kind":"sample"})", "failure: missing field `name`"},
      // A required member given as null goes to its reader.
      {R"({"kind":"sample","name":null})", "failure: invalid type: null, expected a string"},
      {R"({"kind":"sample","name":"a","name":"a"})", "failure: duplicate field `name`"},
      // An optional member given twice fails even when null.
      {R"({"kind":"sample","name":"a","level":null,"level":null})", "failure: duplicate field `level`"},
      {R"({"kind":"sample","name":"a","level":"1"})", "failure: invalid type: string \"1\", expected i32"},
      {R"({"kind":"sample","name":"a","ids":{}})", "failure: invalid type: map, expected a sequence"},
      {R"({"kind":"sample","name":"a","ids":[1,-1]})", "failure: invalid value: integer `-1`, expected u64"},
      {R"({"kind":"sample","name":"a","extra":[]})", "failure: invalid type: sequence, expected a map"},
      // Fields are read in their order: the first failure is the result.
      {R"({"level":"x","kind":"other"})", "failure: unknown variant `other`, expected `sample`"},
      {R"({"kind":"sample","ids":0,"level":"x"})", "failure: missing field `name`"},
      {R"({"kind":"sample","name":"a","ids":0,"level":"x"})", "failure: invalid type: string \"x\", expected i32"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(read(json), expected) << json;
}

TEST(JsonRecord, ReadFromAnRvalueTakesValuesOver) {
  auto value = parse(R"({"kind":"sample","name":"a","payload":["one","two"]})");
  ASSERT_TRUE(value.ok());
  // Address of the payload array's element storage, for comparing after each read.
  const auto* elements = value->at("payload").get_array().data();

  auto copied = read_sample(*value);
  ASSERT_TRUE(copied.ok());
  // Reading from the lvalue must copy, so the record's array has storage of its own.
  EXPECT_NE(copied->payload->get_array().data(), elements);

  // After this move, *value is not read again.
  auto taken = read_sample(std::move(*value));
  ASSERT_TRUE(taken.ok());
  // The rvalue read hands the parsed array itself to the record; the same storage address shows
  // nothing was copied.
  EXPECT_EQ(taken->payload->get_array().data(), elements);
  EXPECT_EQ(write_sorted(*taken->payload), R"(["one","two"])");
}

}  // namespace
}  // namespace pelorin::json
