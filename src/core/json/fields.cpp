// Failure texts for values that don't fit, the scalar readers, and the
// lookups that records are read with.

#include <string>

#include <boost/json/value.hpp>

#include "core/json/quoted.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"

namespace pelorin::json {
namespace {

// What was found, as failure texts name it.
std::string unexpected(const boost::json::value& value) {
  // Builds the "what was found" half of a failure text from the value's kind, quoting strings and
  // printing numbers in full; a kind not listed in the switch falls through to "unknown value".
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
    case boost::json::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
    case boost::json::kind::double_: return "floating point `" + format_double(value.get_double()) + "`";
    case boost::json::kind::string: return "string " + quoted(value.get_string());
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "unknown value";
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

}  // namespace

// Used when the value has the wrong kind; for example, a string "3" read as u64 gives "invalid
// type: string \"3\", expected u64".
std::string invalid_type(const boost::json::value& found, std::string_view expected) {
  std::string text = "invalid type: " + unexpected(found) + ", expected ";
  text += expected;
  return text;
}

// Used when the kind is right but the value is not, for example a negative integer read as u64.
std::string invalid_value(const boost::json::value& found, std::string_view expected) {
  std::string text = "invalid value: " + unexpected(found) + ", expected ";
  text += expected;
  return text;
}

namespace detail {

Result<const boost::json::object*, std::string> as_record(const boost::json::value& value, std::string_view name) {
  if (const auto* object = value.if_object()) return object;
  return err(invalid_type(value, "struct " + std::string(name)));
}

// Checks run in a fixed order: absence first, then repetition, then null. So a required key that
// is given twice fails as a duplicate even before its value is looked at.
Result<const boost::json::value*, std::string> member(const boost::json::object& object, std::string_view key,
                                                     bool optional) {
  const auto* found = object.if_contains(key);
  if (found == nullptr) {
    // Here `found` is the null pointer, which callers take as none.
    if (optional) return found;
    return err(missing_field(key));
  }
  if (is_duplicated(object, key)) return err(duplicate_field(key));
  // A required null member is returned as it is, so its reader reports "invalid type: null".
  if (optional && found->is_null()) return static_cast<const boost::json::value*>(nullptr);
  return found;
}

// The tag is read as a required string member, so its absence, repetition or wrong type fails
// before the exact comparison.
Status<std::string> check_tag(const boost::json::object& object, std::string_view key, std::string_view expected) {
  auto found = member(object, key, false);
  if (!found) return err(std::move(found).error());
  auto text = read_string(**found);
  if (!text) return err(std::move(text).error());
  if (*text != expected) return err("unknown variant `" + *text + "`, expected `" + std::string(expected) + "`");
  return ok_v;
}

}  // namespace detail

Result<boost::json::object, std::string> read_map(const boost::json::value& value) {
  if (const auto* map = value.if_object()) return *map;
  return err(invalid_type(value, "a map"));
}

Result<std::string, std::string> read_string(const boost::json::value& value) {
  if (const auto* s = value.if_string()) return std::string(s->data(), s->size());
  return err(invalid_type(value, "a string"));
}

Result<std::uint64_t, std::string> read_u64(const boost::json::value& value) {
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64()) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return err(invalid_value(value, "u64"));
  }
  return err(invalid_type(value, "u64"));
}

// 3000000000 is an int64 outside the int32 range and fails as an invalid value; a uint64 also
// counts as a wrong value, not a wrong type.
Result<std::int32_t, std::string> read_i32(const boost::json::value& value) {
  if (const auto* i = value.if_int64()) {
    if (*i >= INT32_MIN && *i <= INT32_MAX) return static_cast<std::int32_t>(*i);
    return err(invalid_value(value, "i32"));
  }
  if (value.is_uint64()) return err(invalid_value(value, "i32"));
  return err(invalid_type(value, "i32"));
}

}  // namespace pelorin::json
