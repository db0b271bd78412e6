#pragma once
// What the gateway client needs of an operation (GraphQLOperation), and its
// one implementation, QueryOperation, over an entry Q of the catalogue.
//
// An entry Q provides:
//   Q::Variables, Q::ResponseData                      record types
//   static constexpr std::string_view document
//   static graphql::Json variables_to_json(const Variables&)
//   static Result<ResponseData, std::string> decode_data(const Json& data)

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "core/graphql/response.hpp"
#include "core/json/writer.hpp"
#include "core/result.hpp"

namespace pelorin::graphql {

template <class Op>
concept GraphQLOperation = requires(const Op& op, RawOperationResponse raw) {
  typename Op::Response;
  { op.get_document() } -> std::convertible_to<std::string_view>;
  { op.get_variables() } -> std::same_as<Json>;
  { op.decode(std::move(raw)) } -> std::same_as<Result<typename Op::Response, std::string>>;
};

template <class Q>
class QueryOperation {
 public:
  using Variables = typename Q::Variables;
  using ResponseData = typename Q::ResponseData;
  using Response = OperationResponse<ResponseData>;

  explicit QueryOperation(Variables variables)
      : inner_{std::move(variables), Q::document} {}

  std::string_view get_document() const noexcept { return inner_.document; }

  // The document as a JSON string, quotes included: written once per
  // process rather than once per request.
  static std::string_view get_document_json() {
    static const std::string written = [] {
      std::string text;
      json::append_json_string(text, Q::document);
      return text;
    }();
    return written;
  }

  // Always an object: variables that turn into anything else (an operation
  // without variables gives null) are sent as {}.
  Json get_variables() const {
    Json value = Q::variables_to_json(inner_.variables);
    if (value.is_object()) return value;
    return JsonObject{};
  }

  // Only forwards, on purpose: `decode` is what the client calls of any
  // operation (see GraphQLOperation); how QueryOperation decodes is its own
  // affair, kept apart so that other operations could decode otherwise.
  Result<Response, std::string> decode(RawOperationResponse raw) const {
    return decode_response(std::move(raw));
  }

 private:
  Result<Response, std::string> decode_response(RawOperationResponse raw) const {
    Response typed;
    if (raw.data) {
      auto data = Q::decode_data(*raw.data);
      if (!data) return err(std::move(data).error());
      typed.data = std::move(data).value();
    }
    typed.errors = std::move(raw.errors);
    typed.extensions = std::move(raw.extensions);
    return typed;
  }

  struct Body {
    Variables variables;
    std::string_view document;
  } inner_;
};

}  // namespace pelorin::graphql
