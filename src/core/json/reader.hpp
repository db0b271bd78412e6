#pragma once
// Strict JSON reading with failure texts that say what is wrong, in one
// style throughout: "missing field `type`", "duplicate field `request_id`",
// "invalid type: string \"3\", expected u64", "trailing characters at ...".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"

namespace pelorin::json {

// Parses exactly one JSON value (white space around it allowed). A key that
// occurs twice in one object is remembered, so that records (record.hpp) can
// fail with "duplicate field" for the keys they read and ignore the others.
Result<boost::json::value, std::string> parse(std::string_view text);

// The same for a text that is not needed afterwards: a large text's memory
// goes back to the system as the parse passes it, so that the text and the
// values made from it are not held in full at once. `text` is left empty.
Result<boost::json::value, std::string> parse_discarding(std::string&& text);

// True when `key` occurred more than once in `object` as parsed above.
bool is_duplicated(const boost::json::object& object, std::string_view key);

// A copy of `value` as it was written, for handing on beyond the records
// that read it (a GraphQL error's extensions as a Python dict): without the
// record of repeated keys that parse() keeps in its objects.
boost::json::value plain_copy(const boost::json::value& value);

// The members of `object` with keys ascending (byte by byte), as writers
// and text forms list them. The record of repeated keys that parse() keeps
// in the object is not among them.
std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& object);

// "invalid type: <found>, expected <what>", and "invalid value: ..." for
// the right type with the wrong value. What was found reads `null`,
// `boolean `true``, `integer `-1``, `floating point `2.0``, `string "3"`,
// `sequence` or `map`.
std::string invalid_type(const boost::json::value& found, std::string_view expected);
std::string invalid_value(const boost::json::value& found, std::string_view expected);

// Scalar readers; failures name the expected type: "a string", "u64",
// "i32". Integers must be written without fraction or exponent.
Result<std::string, std::string> read_string(const boost::json::value& value);
Result<std::uint64_t, std::string> read_u64(const boost::json::value& value);
Result<std::int32_t, std::string> read_i32(const boost::json::value& value);

}  // namespace pelorin::json
