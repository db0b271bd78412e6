#include "core/graphql/response.hpp"

#include <string>

#include "core/json/quoted.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace pelorin::graphql {
namespace {

using Failure = std::string;

Result<ErrorLocation, Failure> decode_location(const Json& value) {
  PELORIN_TRY(object, json::record(value, "ErrorLocation"));
  PELORIN_TRY(line_value, json::required_field(*object, "line"));
  PELORIN_TRY(line, json::read_i32(*line_value));
  PELORIN_TRY(column_value, json::required_field(*object, "column"));
  PELORIN_TRY(column, json::read_i32(*column_value));
  return ErrorLocation{line, column};
}

constexpr std::string_view kPathSegment = "a path segment (a string or an i32)";

Result<PathSegment, Failure> decode_path_segment(const Json& value) {
  if (const auto* key = value.if_string()) return PathSegment{PathSegment::Key{std::string(*key)}};
  if (const auto* i = value.if_int64()) {
    if (*i >= INT32_MIN && *i <= INT32_MAX) {
      return PathSegment{PathSegment::Index{static_cast<std::int32_t>(*i)}};
    }
    return err(json::invalid_value(value, kPathSegment));
  }
  if (value.is_uint64()) return err(json::invalid_value(value, kPathSegment));
  return err(json::invalid_type(value, kPathSegment));
}

template <class T, class Decode>
Result<std::vector<T>, Failure> decode_list(const Json& value, Decode decode) {
  const auto* array = value.if_array();
  if (array == nullptr) return err(json::invalid_type(value, "a sequence"));
  std::vector<T> list;
  list.reserve(array->size());
  for (const auto& element : *array) {
    PELORIN_TRY(item, decode(element));
    list.push_back(std::move(item));
  }
  return list;
}

// An optional list member: absent or null gives none.
template <class T, class Decode>
Result<std::optional<std::vector<T>>, Failure> decode_optional_list(const JsonObject& object,
                                                                   std::string_view key, Decode decode) {
  PELORIN_TRY(member, json::optional_field(object, key));
  if (member == nullptr) return std::optional<std::vector<T>>{};
  PELORIN_TRY(list, decode_list<T>(*member, decode));
  return std::optional<std::vector<T>>{std::move(list)};
}

// Extensions are carried along uninterpreted, but must be a map.
Result<std::optional<JsonObject>, Failure> decode_extensions(const JsonObject& object) {
  PELORIN_TRY(member, json::optional_field(object, "extensions"));
  if (member == nullptr) return std::optional<JsonObject>{};
  if (const auto* map = member->if_object()) return std::optional<JsonObject>{*map};
  return err(json::invalid_type(*member, "a map"));
}

Result<GraphQLError, Failure> decode_error(const Json& value) {
  PELORIN_TRY(object, json::record(value, "GraphQLError"));
  GraphQLError error;
  PELORIN_TRY(message_value, json::required_field(*object, "message"));
  PELORIN_TRY(message, json::read_string(*message_value));
  error.message = std::move(message);
  PELORIN_TRY(locations, decode_optional_list<ErrorLocation>(*object, "locations", decode_location));
  error.locations = std::move(locations);
  PELORIN_TRY(path, decode_optional_list<PathSegment>(*object, "path", decode_path_segment));
  error.path = std::move(path);
  PELORIN_TRY(extensions, decode_extensions(*object));
  error.extensions = std::move(extensions);
  return error;
}

// --- text forms -----------------------------------------------------------

void append_value(std::string& out, const Json& value);

// {Q: V, Q: V} with keys ascending.
void append_members(std::string& out, const JsonObject& object) {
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
  switch (value.kind()) {
    case boost::json::kind::null: out += "Null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "Bool(true)" : "Bool(false)"; return;
    case boost::json::kind::int64: out += "Number(" + std::to_string(value.get_int64()) + ")"; return;
    case boost::json::kind::uint64: out += "Number(" + std::to_string(value.get_uint64()) + ")"; return;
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
  append_optional(out, error.extensions, append_members);
  out += " }";
}

void append_errors(std::string& out, const std::vector<GraphQLError>& errors) {
  append_list(out, errors, append_error);
}

// Reads the record except its data, which may be large: `data` is left
// pointing at it, or at nothing when it is absent or null.
Result<RawOperationResponse, Failure> decode_all_but_data(const Json& value, const Json*& data) {
  PELORIN_TRY(object, json::record(value, "OperationResponse"));
  RawOperationResponse response;
  PELORIN_TRY(data_member, json::optional_field(*object, "data"));
  data = data_member;
  PELORIN_TRY(errors, decode_optional_list<GraphQLError>(*object, "errors", decode_error));
  response.errors = std::move(errors);
  PELORIN_TRY(extensions, decode_extensions(*object));
  response.extensions = std::move(extensions);
  return response;
}

}  // namespace

Result<RawOperationResponse, std::string> decode_raw_response(const Json& value) {
  const Json* data = nullptr;
  PELORIN_TRY(response, decode_all_but_data(value, data));
  if (data != nullptr) response.data = *data;
  return response;
}

Result<RawOperationResponse, std::string> decode_raw_response(Json&& value) {
  const Json* data = nullptr;
  PELORIN_TRY(response, decode_all_but_data(value, data));
  // The data was found in place: take it over rather than copy it.
  if (data != nullptr) response.data = std::move(*value.get_object().if_contains("data"));
  return response;
}

std::string text_form(const std::vector<GraphQLError>& errors) {
  std::string out;
  append_errors(out, errors);
  return out;
}

std::string text_form(const GraphQLError& error) {
  std::string out;
  append_error(out, error);
  return out;
}

std::string text_form(const Json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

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

std::string quoted(std::string_view text) { return json::quoted(text); }


}  // namespace pelorin::graphql
