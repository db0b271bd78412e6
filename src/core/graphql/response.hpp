#pragma once
// The GraphQL response record, raw (data as JSON) and typed (data as an
// operation's ResponseData), with its error entries and its text form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"

namespace pelorin::graphql {

using Json = boost::json::value;
using JsonObject = boost::json::object;

struct ErrorLocation {
  std::int32_t line = 0;
  std::int32_t column = 0;
};

struct PathSegment {
  struct Key { std::string key; };
  struct Index { std::int32_t index; };
  std::variant<Key, Index> v;
};

struct GraphQLError {
  std::string message;
  std::optional<std::vector<ErrorLocation>> locations;
  std::optional<std::vector<PathSegment>> path;
  std::optional<JsonObject> extensions;
};

template <class Data>
struct OperationResponse {
  std::optional<Data> data;
  std::optional<std::vector<GraphQLError>> errors;  // an empty list is still a list
  std::optional<JsonObject> extensions;
};

using RawOperationResponse = OperationResponse<Json>;

// Reads a raw response record from a JSON value produced by json::parse,
// taking its data over. The error is the JSON reader's description
// ("missing field `message`", ...).
Result<RawOperationResponse, std::string> decode_raw_response(Json&& value);

// Text forms. The list form follows "GraphQL errors: " in user-visible texts.
std::string text_form(const std::vector<GraphQLError>& errors);
std::string text_form(const Json& value);
// "Some(Response { ... })" or "None": the receive path's trace line.
std::string text_form(const std::optional<RawOperationResponse>& response);

}  // namespace pelorin::graphql
