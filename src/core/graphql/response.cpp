/*
 * Decodes a GraphQL response body into RawOperationResponse and writes debug text forms of errors,
 * JSON values and whole responses. decode_raw_response reads data as any JSON value, errors
 * through read_error and extensions as a map. read_error in turn reads locations through
 * read_location and path through read_path_segment. Each text form is built by appending into one
 * string: append_value recurses through arrays and objects, append_members sorts an object's keys
 * first, and append_optional and append_list supply the None/Some(...) and [...] wrappers.
 */
#include "core/graphql/response.hpp"

#include <string>
#include <utility>

#include "core/json/quoted.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"

namespace pelorin::graphql {
namespace {

Result<ErrorLocation, std::string> read_location(const Json& value) {
  return json::read_record<ErrorLocation>(value, "ErrorLocation",
                                          json::field("line", &ErrorLocation::line, json::read_i32),
                                          json::field("column", &ErrorLocation::column, json::read_i32));
}

constexpr std::string_view kPathSegment = "a path segment (a string or an i32)";

// A segment is either a string key or an index that fits an i32. For example, 5 gives Index{5} and
// 3000000000 fails as an invalid value, while true or 1.5 fail as an invalid type.
Result<PathSegment, std::string> read_path_segment(const Json& value) {
  if (const auto* key = value.if_string()) return PathSegment{PathSegment::Key{std::string(*key)}};
  if (const auto* i = value.if_int64()) {
    if (*i >= INT32_MIN && *i <= INT32_MAX) {
      return PathSegment{PathSegment::Index{static_cast<std::int32_t>(*i)}};
    }
    return err(json::invalid_value(value, kPathSegment));
  }
  // Boost.JSON stores integers above INT64_MAX as uint64. They are out of range too, so they get
  // the same invalid-value text rather than the invalid-type one.
  if (value.is_uint64()) return err(json::invalid_value(value, kPathSegment));
  return err(json::invalid_type(value, kPathSegment));
}

// Only message is a plain string; locations, path and extensions are optional members, which
// append_error prints as None when absent.
Result<GraphQLError, std::string> read_error(const Json& value) {
  return json::read_record<GraphQLError>(
      value, "GraphQLError", json::field("message", &GraphQLError::message, json::read_string),
      json::field("locations", &GraphQLError::locations, json::list_of(read_location)),
      json::field("path", &GraphQLError::path, json::list_of(read_path_segment)),
      // Extensions are carried along uninterpreted, but must be a map.
      json::field("extensions", &GraphQLError::extensions, json::read_map));
}

// --- text forms -----------------------------------------------------------

void append_value(std::string& out, const Json& value);

// {Q: V, Q: V} with keys ascending.
void append_members(std::string& out, const JsonObject& object) {
  // Sorting makes the text independent of member order, so two objects with the same members print
  // the same.
  const auto members = json::sorted_members(object);
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    json::append_quoted(out, members[i]->key());
    out += ": ";
    append_value(out, members[i]->value());
  }
  out += '}';
}

void append_value(std::string& out, const Json& value) {
  // Each value is tagged with its kind, so 1 and "1" read apart as Number(1) and String("1").
  switch (value.kind()) {
    case boost::json::kind::null: out += "Null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "Bool(true)" : "Bool(false)"; return;
    case boost::json::kind::int64: out += "Number(" + std::to_string(value.get_int64()) + ")"; return;
    case boost::json::kind::uint64: out += "Number(" + std::to_string(value.get_uint64()) + ")"; return;
    // Doubles go through json::append_double rather than std::to_string, whose fixed six decimals
    // would turn 1.5 into 1.500000.
    case boost::json::kind::double_:
      out += "Number(";
      json::append_double(out, value.get_double());
      out += ')';
      return;
    case boost::json::kind::string:
      out += "String(";
      json::append_quoted(out, value.get_string());
      out += ')';
      return;
    case boost::json::kind::array: {
      out += "Array [";
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object:
      out += "Object ";
      append_members(out, value.get_object());
      return;
  }
}

template <class T, class Append>
void append_list(std::string& out, const std::vector<T>& list, Append append) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    append(out, list[i]);
  }
  out += ']';
}

template <class T, class Append>
void append_optional(std::string& out, const std::optional<T>& value, Append append) {
  // An absent value prints None and a present one prints Some(...) around its inner form; a path
  // ["a", 0], for example, prints as Some([Key("a"), Index(0)]).
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append(out, *value);
  out += ')';
}

void append_location(std::string& out, const ErrorLocation& location) {
  out += "Location { line: " + std::to_string(location.line) +
         ", column: " + std::to_string(location.column) + " }";
}

void append_segment(std::string& out, const PathSegment& segment) {
  if (const auto* key = std::get_if<PathSegment::Key>(&segment.v)) {
    out += "Key(";
    json::append_quoted(out, key->key);
    out += ')';
  } else {
    out += "Index(" + std::to_string(std::get<PathSegment::Index>(segment.v).index) + ")";
  }
}

// Every field is written, absent ones as None, always in the order message, locations, path,
// extensions.
void append_error(std::string& out, const GraphQLError& error) {
  out += "Error { message: ";
  json::append_quoted(out, error.message);
  out += ", locations: ";
  append_optional(out, error.locations,
                  [](std::string& o, const auto& list) { append_list(o, list, append_location); });
  out += ", path: ";
  append_optional(out, error.path,
                  [](std::string& o, const auto& list) { append_list(o, list, append_segment); });
  out += ", extensions: ";
  // Because append_members is passed in directly, extensions print without the Object prefix that
  // append_value would add.
  append_optional(out, error.extensions, append_members);
  out += " }";
}

void append_errors(std::string& out, const std::vector<GraphQLError>& errors) {
  append_list(out, errors, append_error);
}

}  // namespace

Result<RawOperationResponse, std::string> decode_raw_response(Json&& value) {
  using R = RawOperationResponse;
  // Read from an rvalue: the data, which may be large, is taken over.
  return json::read_record<R>(std::move(value), "OperationResponse",
                              json::field("data", &R::data, json::read_any),
                              json::field("errors", &R::errors, json::list_of(read_error)),
                              json::field("extensions", &R::extensions, json::read_map));
}

std::string text_form(const std::vector<GraphQLError>& errors) {
  std::string out;
  append_errors(out, errors);
  return out;
}

std::string text_form(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

// An absent response prints None. A present one prints Response { data: ..., errors: ...,
// extensions: ... } with each part shown as None or Some(...).
std::string text_form(const std::optional<RawOperationResponse>& response) {
  std::string out;
  append_optional(out, response, [](std::string& o, const RawOperationResponse& r) {
    o += "Response { data: ";
    append_optional(o, r.data, append_value);
    o += ", errors: ";
    append_optional(o, r.errors, append_errors);
    o += ", extensions: ";
    append_optional(o, r.extensions, append_members);
    o += " }";
  });
  return out;
}

}  // namespace pelorin::graphql
