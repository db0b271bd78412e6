#pragma once
// Reading an operation's response data into its records, declared field by
// field. One rule set for every record of the catalogue: a record is a JSON
// object; keys it does not list are ignored; a listed key given twice fails;
// a required field must be present; an optional field (a std::optional
// member) may be absent or null, both meaning none. The failure texts are the
// JSON reader's: "missing field `system`", "duplicate field `serial`",
// "invalid type: null, expected struct BasicSystemInfoSystem".
//
//   Result<System, std::string> read_system(const Json& value) {
//     return read_record<System>(value, "System",
//                                field("serial", &System::serial, json::read_string),
//                                field("name", &System::name, json::read_string));
//   }
//
// Values go straight from the parsed JSON into the record's members; the only
// copies made are those of the texts themselves.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/graphql/response.hpp"
#include "core/json/reader.hpp"
#include "core/result.hpp"

namespace pelorin::graphql::record {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// One field of a record: its JSON key, the member it fills, and the reader
// of the member's value (for an optional member, the reader of the inner
// type: absent and null never reach it). A reader is any callable
// `Result<V, std::string>(const Json&)`.
template <class Record, class Member, class Reader>
struct Field {
  std::string_view key;
  Member Record::*member;
  Reader read;

  // Fills the member from `object`, or leaves the failure text in `failure`.
  bool fill(const boost::json::object& object, Record& record, std::string& failure) const {
    auto found = is_optional_v<Member> ? json::optional_field(object, key)
                                       : json::required_field(object, key);
    if (!found) {
      failure = std::move(found).error();
      return false;
    }
    if (*found == nullptr) return true;  // optional and absent or null
    auto value = read(**found);
    if (!value) {
      failure = std::move(value).error();
      return false;
    }
    record.*member = std::move(value).value();
    return true;
  }
};

template <class Record, class Member, class Reader>
constexpr Field<Record, Member, Reader> field(std::string_view key, Member Record::*member,
                                              Reader read) {
  return {key, member, read};
}

// Reads `value` as the record named `record_name` ("struct <record_name>" in
// failure texts). Fields are read in the order given; the first failure is
// the result.
template <class Record, class... Fields>
Result<Record, std::string> read_record(const Json& value, std::string_view record_name,
                                        const Fields&... fields) {
  auto object = json::record(value, record_name);
  if (!object) return err(std::move(object).error());
  Result<Record, std::string> result{Record{}};
  std::string failure;
  if (!(fields.fill(**object, result.value(), failure) && ...)) return err(std::move(failure));
  return result;
}

}  // namespace pelorin::graphql::record
