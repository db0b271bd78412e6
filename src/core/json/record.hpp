#pragma once
// Reading JSON objects into records, declared field by field. One rule set
// for every record: a record is a JSON object; keys it does not list are
// ignored; a listed key given twice fails; a required field must be present;
// an optional field (a std::optional member) may be absent or null, both
// meaning none. Fields are read in the order given and the first failure is
// the result, in the reader's words: "missing field `system`", "duplicate
// field `serial`", "invalid type: null, expected struct BasicSystemInfoSystem".
//
//   Result<System, std::string> read_system(const boost::json::value& value) {
//     return json::read_record<System>(value, "System",
//                                      json::field("serial", &System::serial, json::read_string),
//                                      json::field("name", &System::name, json::read_string));
//   }
//
// Values go straight from the parsed JSON into the record's members. A record
// read from an rvalue hands its members' values to the readers as rvalues,
// so that a reader that can take a value over (read_any) does not copy it.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/json/reader.hpp"
#include "core/result.hpp"

namespace pelorin::json {
namespace detail {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class R>
struct result_value;
template <class T, class E>
struct result_value<Result<T, E>> {
  using type = T;
};

// The object, or "invalid type: <found>, expected struct <name>".
Result<const boost::json::object*, std::string> as_record(const boost::json::value& value, std::string_view name);

// The member under `key`, or "duplicate field `key`" when the key occurred
// twice. Absent: "missing field `key`" when required, nullptr when optional.
// Null: nullptr when optional; a required null member goes to its reader.
Result<const boost::json::value*, std::string> member(const boost::json::object& object, std::string_view key,
                                                     bool optional);

// Ok when the member under `key` is the string `expected`; otherwise the
// member's failure, the string reader's, or "unknown variant `found`,
// expected `expected`".
Status<std::string> check_tag(const boost::json::object& object, std::string_view key, std::string_view expected);

template <class Record, class Object, class... Fields>
Result<Record, std::string> fill(Object& object, const Fields&... fields) {
  Result<Record, std::string> result{Record{}};
  std::string failure;
  if (!(fields.fill(object, result.value(), failure) && ...)) return err(std::move(failure));
  return result;
}

}  // namespace detail

// One field of a record: its key, the member it fills, and the reader of the
// member's value (for an optional member, the reader of the inner type:
// absent and null never reach it). A reader is any callable
// `Result<V, std::string>(const boost::json::value&)`.
template <class Record, class Member, class Reader>
struct Field {
  std::string_view key;
  Member Record::*member;
  Reader read;

  // Fills the member from `object`, or leaves the failure text in `failure`.
  // A mutable object is the record's own: its values are handed over.
  template <class Object>
  bool fill(Object& object, Record& record, std::string& failure) const {
    auto found = detail::member(object, key, detail::is_optional_v<Member>);
    if (!found) {
      failure = std::move(found).error();
      return false;
    }
    if (*found == nullptr) return true;  // optional and absent or null
    auto value = [&] {
      if constexpr (std::is_const_v<Object>) return read(**found);
      else return read(std::move(const_cast<boost::json::value&>(**found)));
    }();
    if (!value) {
      failure = std::move(value).error();
      return false;
    }
    record.*member = std::move(value).value();
    return true;
  }
};

template <class Record, class Member, class Reader>
constexpr Field<Record, Member, Reader> field(std::string_view key, Member Record::*member, Reader read) {
  return {key, member, read};
}

// The tag of a record that is one variant of several: a required string
// member that must read `expected`. It fills nothing.
struct Tag {
  std::string_view key;
  std::string_view expected;

  template <class Object, class Record>
  bool fill(const Object& object, Record&, std::string& failure) const {
    auto checked = detail::check_tag(object, key, expected);
    if (checked) return true;
    failure = std::move(checked).error();
    return false;
  }
};

constexpr Tag tag(std::string_view key, std::string_view expected) { return {key, expected}; }

// Reads `value` as the record named `name` ("struct <name>" in failure
// texts).
template <class Record, class... Fields>
Result<Record, std::string> read_record(const boost::json::value& value, std::string_view name,
                                        const Fields&... fields) {
  auto object = detail::as_record(value, name);
  if (!object) return err(std::move(object).error());
  return detail::fill<Record>(**object, fields...);
}

// The same, taking the values over instead of copying them.
template <class Record, class... Fields>
Result<Record, std::string> read_record(boost::json::value&& value, std::string_view name,
                                        const Fields&... fields) {
  auto object = detail::as_record(value, name);
  if (!object) return err(std::move(object).error());
  return detail::fill<Record>(value.get_object(), fields...);
}

// Readers of values that are not scalars.

// Any value, as it is.
inline constexpr struct ReadAny {
  Result<boost::json::value, std::string> operator()(const boost::json::value& value) const { return value; }
  Result<boost::json::value, std::string> operator()(boost::json::value&& value) const { return std::move(value); }
} read_any;

// An object, as it is; "invalid type: <found>, expected a map" otherwise.
Result<boost::json::object, std::string> read_map(const boost::json::value& value);

// A sequence read element by element with `read`; "invalid type: <found>,
// expected a sequence" otherwise, or the first element's failure.
template <class Reader>
constexpr auto list_of(Reader read) {
  using Element = typename detail::result_value<std::invoke_result_t<const Reader&, const boost::json::value&>>::type;
  return [read](const boost::json::value& value) -> Result<std::vector<Element>, std::string> {
    const auto* array = value.if_array();
    if (array == nullptr) return err(invalid_type(value, "a sequence"));
    std::vector<Element> list;
    list.reserve(array->size());
    for (const auto& element : *array) {
      auto item = read(element);
      if (!item) return err(std::move(item).error());
      list.push_back(std::move(item).value());
    }
    return list;
  };
}

}  // namespace pelorin::json
