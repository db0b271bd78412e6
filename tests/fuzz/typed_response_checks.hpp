#pragma once
// Shared body of the typed-response fuzz targets. The input is taken as the
// GraphQL response record that the gateway puts into an answer's `data`; it
// goes through the raw record decoder, the operation's typed decoder and the
// full message path, and each outcome is checked against a plain reference
// reading of the record rules (a required field must be there, an optional
// one may be absent or null, a key given twice fails, other keys are
// ignored). Any disagreement, exception or crash aborts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "core/graphql/operation.hpp"
#include "core/graphql/response.hpp"
#include "core/json/reader.hpp"
#include "core/protocol/message.hpp"

namespace pelorin::fuzz {

using graphql::Json;

inline void check(bool condition) {
  if (!condition) std::abort();
}

inline void use(const std::string& text) {
  volatile std::size_t size = text.size();  // keeps the text forms in the run
  (void)size;
}

// The reference lookup of one member of a record.
struct Member {
  enum Kind { absent, null, present, duplicated } kind;
  const Json* value = nullptr;
};

inline Member member(const boost::json::object& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return {Member::absent};
  if (json::is_duplicated(object, key)) return {Member::duplicated};
  if (found->value().is_null()) return {Member::null, &found->value()};
  return {Member::present, &found->value()};
}

// A required member's object, or null when the record is broken there.
inline const boost::json::object* required_object(const boost::json::object& object, std::string_view key) {
  Member m = member(object, key);
  return m.kind == Member::present ? m.value->if_object() : nullptr;
}

// A required string member; nullopt when broken.
inline std::optional<std::string> required_string(const boost::json::object& object, std::string_view key) {
  Member m = member(object, key);
  if (m.kind != Member::present || !m.value->is_string()) return std::nullopt;
  return std::string(m.value->get_string());
}

// An optional member: `ok` false when broken; `value` null when none.
struct Optional {
  bool ok;
  const Json* value;
};

inline Optional optional_member(const boost::json::object& object, std::string_view key) {
  Member m = member(object, key);
  switch (m.kind) {
    case Member::absent:
    case Member::null:
      return {true, nullptr};
    case Member::present:
      return {true, m.value};
    case Member::duplicated:
      break;
  }
  return {false, nullptr};
}

// Runs `Q`'s decoders on `bytes`. `Expect` is the reference reading:
// std::optional<typename Q::ResponseData>(const Json& data).
template <class Q, class Expect>
void check_typed_response(const std::uint8_t* data, std::size_t size, typename Q::Variables variables,
                          Expect expect) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const graphql::QueryOperation<Q> operation(std::move(variables));

  auto parsed = json::parse(bytes);
  if (!parsed) {
    check(!parsed.error().empty());
    return;
  }
  const Json& value = parsed.value();

  // The data decoder alone, on any JSON value at all.
  auto direct = Q::decode_data(value);
  auto expected = expect(value);
  check(direct.ok() == expected.has_value());
  if (direct.ok()) check(direct.value() == *expected);
  else check(!direct.error().empty());

  // The raw record decoder.
  auto raw = graphql::decode_raw_response(Json(value));
  if (!raw) {
    check(!raw.error().empty());
    return;
  }
  use(graphql::text_form(std::optional<graphql::RawOperationResponse>(raw.value())));

  // The typed decoder: data, when there, as the reference reads it; errors
  // and extensions passed on untouched.
  const bool had_data = raw->data.has_value();
  const auto raw_errors_size = raw->errors ? std::optional<std::size_t>(raw->errors->size()) : std::nullopt;
  std::optional<typename Q::ResponseData> expected_data;
  if (had_data) expected_data = expect(*raw->data);
  auto typed = operation.decode(std::move(raw).value());
  check(typed.ok() == (!had_data || expected_data.has_value()));
  if (!typed) return;
  check(typed->data.has_value() == had_data);
  if (had_data) check(*typed->data == *expected_data);
  check((typed->errors ? std::optional<std::size_t>(typed->errors->size()) : std::nullopt) == raw_errors_size);
  if (typed->errors) use(graphql::text_form(*typed->errors));

  // The same record inside a gateway answer decodes the same way.
  std::string text = R"({"type":"graphql_response","request_id":7,"data":)" + bytes + "}";
  auto message = protocol::decode_message({protocol::WebSocketMessage::Text{std::move(text)}});
  check(message.ok() && message->has_value());
  auto& answer = std::get<0>((**message).v);
  check(answer.request_id == 7 && answer.data.has_value() && !answer.error);
  auto again = operation.decode(std::move(*answer.data));
  check(again.ok() && again->data == typed->data);
}

// The entry point of a target: nothing may escape.
template <class Body>
int run_one(Body body) {
  try {
    body();
  } catch (...) {
    std::abort();
  }
  return 0;
}

}  // namespace pelorin::fuzz
