#pragma once
// Strict JSON reading with failure texts that say what is wrong, in one
// style throughout: "missing field `type`", "duplicate field `request_id`",
// "invalid type: string \"3\", expected u64", "trailing characters at ...".

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"

namespace pelorin::json {

// Parses exactly one JSON value (white space around it allowed). A key that
// occurs twice in one object is remembered, so that record decoders can fail
// with "duplicate field" for the keys they read and ignore the others.
Result<boost::json::value, std::string> parse(std::string_view text);

// True when `key` occurred more than once in `object` as parsed above.
bool is_duplicated(const boost::json::object& object, std::string_view key);

// The members of `object` with keys ascending (byte by byte), as writers
// and text forms list them. The record of repeated keys that parse() keeps
// in the object is not among them.
std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& object);

// Describes a JSON value the way failure texts name what was found:
// `null`, `boolean `true``, `integer `-1``, `floating point `2.0``,
// `string "3"`, `sequence`, `map`.
std::string unexpected(const boost::json::value& value);

// "invalid type: <unexpected>, expected <what>".
std::string invalid_type(const boost::json::value& found, std::string_view expected);

// "invalid value: <unexpected>, expected <what>": right type, wrong value.
std::string invalid_value(const boost::json::value& found, std::string_view expected);
// "missing field `key`", "duplicate field `key`".
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `found`, expected `a`" (or "`a` or `b`", or
// "one of `a`, `b`, `c`").
std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected);

// Helpers for record decoders. A record is a JSON object; its listed keys
// are looked up with the field functions, which fail on a key that occurred
// twice; keys nobody looks up are ignored. Records are named in failure texts
// as "struct <name>".

// The object, or "invalid type: <unexpected>, expected struct <name>".
Result<const boost::json::object*, std::string> record(const boost::json::value& value,
                                                      std::string_view name);
// The member, or nullptr when absent; "duplicate field `key`" when repeated.
Result<const boost::json::value*, std::string> field(const boost::json::object& object,
                                                    std::string_view key);
// As field, but "missing field `key`" when absent. A null member is returned
// (the reader of its value decides whether null is acceptable).
Result<const boost::json::value*, std::string> required_field(const boost::json::object& object,
                                                             std::string_view key);
// As field, but nullptr also for a null member: optional values for which
// absent and null mean the same.
Result<const boost::json::value*, std::string> optional_field(const boost::json::object& object,
                                                             std::string_view key);

// Scalar readers; failures name the expected type: "a string", "u64",
// "i32". Integers must be written without fraction or exponent.
Result<std::string, std::string> read_string(const boost::json::value& value);
Result<std::uint64_t, std::string> read_u64(const boost::json::value& value);
Result<std::int32_t, std::string> read_i32(const boost::json::value& value);

}  // namespace pelorin::json
