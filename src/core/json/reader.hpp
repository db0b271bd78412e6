#pragma once
// Strict JSON reading with failure texts that say what is wrong, in one
// style throughout: "missing field `type`", "duplicate field `request_id`",
// "invalid type: string \"3\", expected u64", "trailing characters at ...".

#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/result.hpp"

namespace pelorin::json {

// Parses exactly one JSON value (white space around it allowed). A key that
// occurs twice in one object is remembered, so that record decoders can fail
// with "duplicate field" for the keys they read and ignore the others.
Result<boost::json::value, std::string> parse(std::string_view text);

// True when `key` occurred more than once in `object` as parsed above.
bool is_duplicated(const boost::json::object& object, std::string_view key);

// Describes a JSON value the way failure texts name what was found:
// `null`, `boolean `true``, `integer `-1``, `floating point `2.0``,
// `string "3"`, `sequence`, `map`.
std::string unexpected(const boost::json::value& value);

// "invalid type: <unexpected>, expected <what>".
std::string invalid_type(const boost::json::value& found, std::string_view expected);

// Writes a value compactly with object members in ascending key order.
std::string write_sorted(const boost::json::value& value);

}  // namespace pelorin::json
