#include "core/protocol/message.hpp"

#include <charconv>
#include <new>
#include <type_traits>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/protocol/answer_scan.hpp"

namespace pelorin::protocol {
namespace {

// The JSON form of MessageFromGateway: an object tagged "graphql_response",
// read completely before it is interpreted so that `type` may come anywhere.
// The text goes as it is parsed: nothing below refers to it, and an answer
// need not hold its text and its records at once.
Result<RawMessageFromGateway, std::string> read_text(std::string& text) {
  auto value = json::parse_discarding(std::move(text));
  if (!value) return err(std::move(value).error());
  using Answer = RawMessageFromGateway::GraphQLResponse;
  // Read from the parsed value as an rvalue: the data is taken over, not copied.
  auto answer = json::read_record<Answer>(
      std::move(value).value(), "MessageFromGateway", json::tag("type", kResponseType),
      json::field("request_id", &Answer::request_id, json::read_u64),
      json::field("data", &Answer::data,
                  [](graphql::Json&& data) { return graphql::decode_raw_response(std::move(data)); }),
      json::field("error", &Answer::error, json::read_string));
  if (!answer) return err(std::move(answer).error());
  return RawMessageFromGateway{std::move(answer).value()};
}

// An ordinary answer in one pass; any other text in full, which says what
// is wrong with it.
Result<RawMessageFromGateway, std::string> decode_text(std::string& text) {
  if (auto answer = scan_answer(text)) {
    std::string().swap(text);
    return std::move(*answer);
  }
  return read_text(text);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using Decoded = Result<std::optional<RawMessageFromGateway>, client::Error>;

}  // namespace

Result<WebSocketMessage, client::Error> json_message(MessageToGateway message) {
  const auto& request = std::get<MessageToGateway::GraphQL>(message.v);
  const auto& variables = request.variable_values;
  if (!variables.is_object() && !variables.is_null()) {
    return err(client::Error::decode("variable_values must be a JSON object"));
  }
  try {
    std::string text;
    // Escapes are rare in documents; a little slack avoids most regrowth.
    text.reserve(96 + request.auth_token.size() + request.document.size() +
                 request.document.size() / 8 + (variables.is_null() ? 0 : 64 * variables.get_object().size()));
    text += R"({"type":"graphql","auth_token":)";
    if (request.auth_token_json.empty()) {
      json::append_json_string(text, request.auth_token);
    } else {
      text += request.auth_token_json;
    }
    text += R"(,"request_id":)";
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, request.request_id);
    text.append(digits, end);
    text += R"(,"document":)";
    if (request.document_json.empty()) {
      json::append_json_string(text, request.document);
    } else {
      text += request.document_json;
    }
    text += R"(,"variable_values":)";
    if (variables.is_null()) {
      // An operation without variables still sends an object.
      text += "{}";
    } else if (!json::append_sorted(text, variables)) {
      return err(client::Error::decode("variable_values holds a number that JSON cannot express"));
    }
    text += '}';
    return WebSocketMessage{WebSocketMessage::Text{std::move(text)}};
  } catch (const std::bad_alloc&) {
    return err(client::Error::decode("out of memory while writing the request"));
  }
}

Result<RawMessageFromGateway, std::string> detail::read_answer(std::string text) { return read_text(text); }

Result<std::optional<RawMessageFromGateway>, client::Error> decode_message(WebSocketMessage message) {
  return std::visit(
      Overloaded{
          [](WebSocketMessage::Text& m) -> Decoded {
            try {
              auto decoded = decode_text(m.text);
              if (!decoded) return err(client::Error::decode(std::move(decoded).error()));
              return std::optional<RawMessageFromGateway>{std::move(decoded).value()};
            } catch (const std::exception& e) {
              // Only allocation can fail here; it fails this message, not the process.
              return err(client::Error::decode(e.what()));
            }
          },
          [](WebSocketMessage::Binary&) -> Decoded { return err(client::Error::binary_messages_not_supported()); },
          [](WebSocketMessage::Close& m) -> Decoded {
            if (m.frame) return err(client::Error::close(std::move(m.frame->reason)));
            return err(client::Error::close("(unknown reason)"));
          },
          // Pings and pongs are the WebSocket layer's business; raw frames carry nothing.
          [](WebSocketMessage::Ping&) -> Decoded { return std::optional<RawMessageFromGateway>{}; },
          [](WebSocketMessage::Pong&) -> Decoded { return std::optional<RawMessageFromGateway>{}; },
          [](WebSocketMessage::Frame&) -> Decoded { return std::optional<RawMessageFromGateway>{}; },
      },
      message.v);
}

}  // namespace pelorin::protocol
