#pragma once
// The gateway wire messages: MessageToGateway (a "graphql" request) and
// MessageFromGateway (a "graphql_response" answer), with their encoding
// into and decoding from WebSocket messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/client_error.hpp"
#include "core/graphql/response.hpp"
#include "core/protocol/websocket_message.hpp"
#include "core/result.hpp"

namespace pelorin::protocol {

struct MessageToGateway {
  struct GraphQL {
    std::string_view auth_token;
    std::uint64_t request_id = 0;
    std::string_view document;
    graphql::Json variable_values;  // always an object
    // The token and the document already written as JSON strings, quotes
    // included, when the sender keeps them so (a request's document is
    // fixed, its token changes rarely): written as they are. Empty: the
    // texts above are escaped for this message.
    std::string_view auth_token_json = {};
    std::string_view document_json = {};
  };
  std::variant<GraphQL> v;
};

template <class Data>
struct MessageFromGateway {
  struct GraphQLResponse {
    std::uint64_t request_id = 0;
    std::optional<graphql::OperationResponse<Data>> data;
    std::optional<std::string> error;
  };
  std::variant<GraphQLResponse> v;
};

using RawMessageFromGateway = MessageFromGateway<graphql::Json>;

// The `type` of an answer.
inline constexpr std::string_view kResponseType = "graphql_response";

// A text message holding the request's compact JSON form.
Result<WebSocketMessage, client::Error> json_message(MessageToGateway message);

// No message (ping, pong, raw frame), an answer, or a client::Error.
Result<std::optional<RawMessageFromGateway>, client::Error> decode_message(WebSocketMessage message);

namespace detail {
// decode_message's full reading of a text message, which every text could
// take: the answer, or the JSON reader's description of what is wrong. For
// tests that hold the one-pass reading (answer_scan.hpp) against it.
Result<RawMessageFromGateway, std::string> read_answer(std::string text);
}  // namespace detail

}  // namespace pelorin::protocol
