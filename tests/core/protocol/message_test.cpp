// The gateway wire messages: a request's exact bytes, and every rule by which
// an answer is read or rejected.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/json/quoted.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/protocol/message.hpp"

namespace pelorin::protocol {
namespace {

// The query text with its newlines and four-space indents; the expected requests below carry each
// newline as the two characters \n.
constexpr std::string_view kBasicSystemInfo =
    "query BasicSystemInfo {\n    system {\n        serial\n        version\n        name\n    }\n}\n";

// Encodes one GraphQL request and returns its text. It returns "failure: " plus the error's
// display text if json_message refuses, or "not a text message" for any other kind, so success and
// failure both compare as one string.
std::string encoded(std::string_view token, std::uint64_t id, std::string_view document,
                    graphql::Json variables) {
  // The four-field form leaves the pre-escaped token and document unset, so json_message escapes
  // both itself.
  auto message = json_message({MessageToGateway::GraphQL{token, id, document, std::move(variables)}});
  if (!message) return "failure: " + message.error().display();
  // get_if gives nullptr when the message holds another alternative than Text, which is reported
  // rather than dereferenced.
  const auto* text = std::get_if<WebSocketMessage::Text>(&message->v);
  if (text == nullptr) return "not a text message";
  return text->text;
}

// Members come in the order type, auth_token, request_id, document, variable_values. An empty
// variables object is written as {}.
TEST(JsonMessage, FirstRequestByteForByte) {
  EXPECT_EQ(encoded("eyJhbGciOiJIUzI1NiJ9.e30.sig", 0, kBasicSystemInfo, graphql::JsonObject{}),
            R"({"type":"graphql","auth_token":"eyJhbGciOiJIUzI1NiJ9.e30.sig","request_id":0,)"
            R"("document":"query BasicSystemInfo {\n    system {\n        serial\n        version\n        name\n    }\n}\n",)"
            R"("variable_values":{}})");
}

// A sender that keeps the token and the document written as JSON strings
// gets the same bytes as one that has them escaped for each message.
TEST(JsonMessage, TextsGivenAsJsonStringsAreWrittenAsTheyAre) {
  // A quote and a newline in the token make escaping visible: written raw, they would break the
  // string.
  const std::string token = "tok\"en\n";
  std::string token_json, document_json;
  // token_json and document_json hold what append_json_string writes for each text; the six-field
  // request below takes them as they are.
  json::append_json_string(token_json, token);
  json::append_json_string(document_json, kBasicSystemInfo);
  // Built through the plain path with the same id and variables, so the only difference between
  // the two requests is the pre-escaped fields.
  const std::string expected = encoded(token, 3, kBasicSystemInfo, graphql::JsonObject{{"a", 1}});
  auto message = json_message({MessageToGateway::GraphQL{token, 3, kBasicSystemInfo, graphql::JsonObject{{"a", 1}},
                                                         token_json, document_json}});
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<WebSocketMessage::Text>(message->v).text, expected);
  // Guards against both paths agreeing on unescaped output: the token must appear as "tok\"en\n",
  // with the quote and newline escaped.
  EXPECT_NE(expected.find(R"("auth_token":"tok\"en\n")"), std::string::npos) << expected;
}

TEST(JsonMessage, NoVariablesIsAnEmptyObject) {
  EXPECT_EQ(encoded("t", 1, "q", nullptr),
            R"({"type":"graphql","auth_token":"t","request_id":1,"document":"q","variable_values":{}})");
}

TEST(JsonMessage, EscapesStandardly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {"back\\slash/slash", R"("back\\slash/slash")"},
      {"\b\f\r\t", R"("\b\f\r\t")"},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\x1b\x0b", R"("\u001b\u000b")"},
      {"Grüße \xE2\x80\xA8 日本", "\"Grüße \xE2\x80\xA8 日本\""},
  };
  // Each case is checked in both places a text can appear: as the document and, below, as the auth
  // token.
  for (const auto& [document, expected] : cases) {
    EXPECT_EQ(encoded("t", 7, document, nullptr),
              R"({"type":"graphql","auth_token":"t","request_id":7,"document":)" + std::string(expected) +
                  R"(,"variable_values":{}})")
        << document;
    EXPECT_EQ(encoded(document, 7, "q", nullptr),
              R"({"type":"graphql","auth_token":)" + std::string(expected) +
                  R"(,"request_id":7,"document":"q","variable_values":{}})")
        << document;
  }
}

// Variables are given as scriptPath, action, nested but written as action, nested, scriptPath.
// Keys of the nested object are sorted too (b, a becomes a, b), while array order is kept.
TEST(JsonMessage, VariablesWithKeysAscending) {
  graphql::JsonObject variables{
      {"scriptPath", "/scripts/ré\"set"},
      {"action", "START"},
      {"nested", graphql::JsonObject{{"b", 1}, {"a", boost::json::array{true, nullptr, 2.5, -1}}}},
  };
  // The largest u64 id is written in full as 18446744073709551615, with no rounding through a
  // double.
  EXPECT_EQ(encoded("t", std::numeric_limits<std::uint64_t>::max(), "q", variables),
            R"({"type":"graphql","auth_token":"t","request_id":18446744073709551615,"document":"q",)"
            R"("variable_values":{"action":"START","nested":{"a":[true,null,2.5,-1],"b":1},)"
            R"("scriptPath":"/scripts/ré\"set"}})");
}

// Variables must be a JSON object: an array is refused with a message-decode error even though
// this is encoding.
TEST(JsonMessage, RefusesVariablesThatAreNoObject) {
  EXPECT_EQ(encoded("t", 0, "q", boost::json::array{}),
            "failure: message decode error, reason: variable_values must be a JSON object");
  // NaN has no JSON form, so a variable holding it fails the whole request rather than being
  // written as null.
  EXPECT_EQ(encoded("t", 0, "q", graphql::JsonObject{{"x", std::numeric_limits<double>::quiet_NaN()}}),
            "failure: message decode error, reason: variable_values holds a number that JSON cannot express");
}

// --- decoding ---------------------------------------------------------------

// A one-line summary of what decode_message gives.
std::string decoded(WebSocketMessage message) {
  // decode_message has three outcomes: an error, an empty optional (no message for the caller), or
  // a message. The summary names each one.
  auto result = decode_message(std::move(message));
  if (!result) return "error " + result.error().diagnostic();
  if (!*result) return "no message";
  // The only gateway message these cases produce is the GraphQLResponse alternative.
  const auto& answer = std::get<RawMessageFromGateway::GraphQLResponse>((*result)->v);
  // text_form writes absent data as None and present data as Some(Response { … }), as in the
  // expected strings below.
  std::string text = "answer " + std::to_string(answer.request_id) + " data " + graphql::text_form(answer.data);
  // The error text is quoted, so an empty error ("") reads differently from an absent one (None).
  text += answer.error ? " error " + json::quoted(*answer.error) : " error None";
  return text;
}

// Wraps raw text as a WebSocket Text message, the only kind that carries a gateway answer.
std::string decoded(std::string_view text) { return decoded({WebSocketMessage::Text{std::string(text)}}); }

// name becomes the generated test's name suffix; text is the wire input; expected is the summary
// decoded gives for it.
struct DecodeCase {
  std::string_view name;
  std::string_view text;
  std::string_view expected;
};

class DecodeText : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeText, FollowsTheWireRules) { EXPECT_EQ(decoded(GetParam().text), GetParam().expected) << GetParam().text; }

// Accepted inputs: type may follow request_id, and null data or error counts as absent. Unknown
// members are ignored even when their own keys repeat. An empty data object gives a Response whose
// three members are all None, and "error":"" is kept as an empty string.
INSTANTIATE_TEST_SUITE_P(
    Accepted, DecodeText,
    testing::Values(
        DecodeCase{"type_last", R"({"request_id":3,"type":"graphql_response"})", "answer 3 data None error None"},
        DecodeCase{"result", R"({"type":"graphql_response","request_id":0,"data":{"data":{"playSequence":{"id":"7"}}}})",
                   R"(answer 0 data Some(Response { data: Some(Object {"playSequence": Object {"id": String("7")}}), errors: None, extensions: None }) error None)"},
        DecodeCase{"error", R"x({"type":"graphql_response","request_id":1,"error":"(the gateway's error text)"})x",
                   R"x(answer 1 data None error "(the gateway's error text)")x"},
        DecodeCase{"both", R"({"type":"graphql_response","request_id":2,"data":{},"error":""})",
                   R"(answer 2 data Some(Response { data: None, errors: None, extensions: None }) error "")"},
        DecodeCase{"nulls_are_absent", R"({"type":"graphql_response","request_id":4,"data":null,"error":null})",
                   "answer 4 data None error None"},
        DecodeCase{"largest_id", R"({"type":"graphql_response","request_id":18446744073709551615})",
                   "answer 18446744073709551615 data None error None"},
        DecodeCase{"extra_members_ignored",
                   R"({"trace":[1,2],"type":"graphql_response","x":{"y":1,"y":2},"x":0,"request_id":5})",
                   "answer 5 data None error None"},
        DecodeCase{"white_space_around", " \r\n\t{ \"type\" : \"graphql_response\" , \"request_id\" : 6 } \n",
                   "answer 6 data None error None"},
        DecodeCase{"empty_errors", R"({"type":"graphql_response","request_id":8,"data":{"errors":[]}})",
                   "answer 8 data Some(Response { data: None, errors: Some([]), extensions: None }) error None"},
        DecodeCase{"error_entry",
                   R"({"type":"graphql_response","request_id":9,"data":{"data":null,"errors":[{"message":"no",)"
                   R"("locations":[{"line":1,"column":2}],"path":["system",0],"extensions":{"code":"X"}}]}})",
                   R"(answer 9 data Some(Response { data: None, errors: Some([Error { message: "no", )"
                   R"(locations: Some([Location { line: 1, column: 2 }]), path: Some([Key("system"), Index(0)]), )"
                   R"(extensions: Some({"code": String("X")}) }]), extensions: None }) error None)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Rejected inputs: a known member given twice is refused, unlike unknown ones. request_id must be
// an unsigned integer token: 2.0 and 1e3 read as floats, and 18446744073709551616, one past u64,
// becomes a float too. In trailing_text the object ends at column 42, so column 44 is the second
// "{" after the space. truncated ends at column 41, so column 42 is end of input.
INSTANTIATE_TEST_SUITE_P(
    Rejected, DecodeText,
    testing::Values(
        DecodeCase{"type_case", R"({"type":"GraphQL_Response","request_id":1})",
                   "error Decode(\"unknown variant `GraphQL_Response`, expected `graphql_response`\")"},
        DecodeCase{"type_other", R"({"type":"graphql","request_id":1})",
                   "error Decode(\"unknown variant `graphql`, expected `graphql_response`\")"},
        DecodeCase{"type_missing", R"({"request_id":1})", "error Decode(\"missing field `type`\")"},
        DecodeCase{"type_not_text", R"({"type":1,"request_id":1})",
                   "error Decode(\"invalid type: integer `1`, expected a string\")"},
        DecodeCase{"type_null", R"({"type":null,"request_id":1})",
                   "error Decode(\"invalid type: null, expected a string\")"},
        DecodeCase{"type_twice", R"({"type":"graphql_response","type":"graphql_response","request_id":1})",
                   "error Decode(\"duplicate field `type`\")"},
        DecodeCase{"id_missing", R"({"type":"graphql_response"})", "error Decode(\"missing field `request_id`\")"},
        DecodeCase{"id_null", R"({"type":"graphql_response","request_id":null})",
                   "error Decode(\"invalid type: null, expected u64\")"},
        DecodeCase{"id_negative", R"({"type":"graphql_response","request_id":-1})",
                   "error Decode(\"invalid value: integer `-1`, expected u64\")"},
        DecodeCase{"id_fraction", R"({"type":"graphql_response","request_id":2.0})",
                   "error Decode(\"invalid type: floating point `2.0`, expected u64\")"},
        DecodeCase{"id_exponent", R"({"type":"graphql_response","request_id":1e3})",
                   "error Decode(\"invalid type: floating point `1000.0`, expected u64\")"},
        DecodeCase{"id_text", R"({"type":"graphql_response","request_id":"3"})",
                   "error Decode(\"invalid type: string \\\"3\\\", expected u64\")"},
        DecodeCase{"id_too_large", R"({"type":"graphql_response","request_id":18446744073709551616})",
                   "error Decode(\"invalid type: floating point `18446744073709551616.0`, expected u64\")"},
        DecodeCase{"id_twice", R"({"type":"graphql_response","request_id":1,"request_id":1})",
                   "error Decode(\"duplicate field `request_id`\")"},
        DecodeCase{"data_twice", R"({"type":"graphql_response","request_id":1,"data":null,"data":null})",
                   "error Decode(\"duplicate field `data`\")"},
        DecodeCase{"error_twice", R"({"type":"graphql_response","request_id":1,"error":"a","error":"b"})",
                   "error Decode(\"duplicate field `error`\")"},
        DecodeCase{"error_not_text", R"({"type":"graphql_response","request_id":1,"error":{"message":"x"}})",
                   "error Decode(\"invalid type: map, expected a string\")"},
        DecodeCase{"data_not_object", R"({"type":"graphql_response","request_id":1,"data":"x"})",
                   "error Decode(\"invalid type: string \\\"x\\\", expected struct OperationResponse\")"},
        DecodeCase{"data_bad_record", R"({"type":"graphql_response","request_id":1,"data":{"errors":[{"message":"m","locations":[{"line":2147483648,"column":1}]}]}})",
                   "error Decode(\"invalid value: integer `2147483648`, expected i32\")"},
        DecodeCase{"data_bad_path", R"({"type":"graphql_response","request_id":1,"data":{"errors":[{"message":"m","path":[0.5]}]}})",
                   "error Decode(\"invalid type: floating point `0.5`, expected a path segment (a string or an i32)\")"},
        DecodeCase{"data_key_twice", R"({"type":"graphql_response","request_id":1,"data":{"errors":[],"errors":[]}})",
                   "error Decode(\"duplicate field `errors`\")"},
        DecodeCase{"array_form", R"(["graphql_response",1,null,null])",
                   "error Decode(\"invalid type: sequence, expected struct MessageFromGateway\")"},
        DecodeCase{"not_an_object", R"("graphql_response")",
                   "error Decode(\"invalid type: string \\\"graphql_response\\\", expected struct MessageFromGateway\")"},
        DecodeCase{"trailing_text", R"({"type":"graphql_response","request_id":1} {})",
                   "error Decode(\"trailing characters at line 1 column 44\")"},
        DecodeCase{"truncated", R"({"type":"graphql_response","request_id":1)",
                   "error Decode(\"EOF while parsing an object at line 1 column 42\")"},
        DecodeCase{"empty", "", "error Decode(\"EOF while parsing a value at line 1 column 1\")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Binary is refused even when it holds valid JSON or is empty. Ping, Pong and Frame give no
// message. Close always fails with its reason, and the close code never appears (1000 and 4001
// alike).
TEST(DecodeMessage, ByWebSocketMessageKind) {
  const std::string valid = R"({"type":"graphql_response","request_id":1})";
  EXPECT_EQ(decoded({WebSocketMessage::Binary{valid}}), "error BinaryMessagesNotSupported");
  EXPECT_EQ(decoded({WebSocketMessage::Binary{}}), "error BinaryMessagesNotSupported");
  EXPECT_EQ(decoded({WebSocketMessage::Ping{"p"}}), "no message");
  EXPECT_EQ(decoded({WebSocketMessage::Pong{}}), "no message");
  EXPECT_EQ(decoded({WebSocketMessage::Frame{}}), "no message");
  EXPECT_EQ(decoded({WebSocketMessage::Close{CloseFrame{1000, "bye"}}}), R"(error Close("bye"))");
  EXPECT_EQ(decoded({WebSocketMessage::Close{CloseFrame{4001, ""}}}), R"(error Close(""))");
  // A Close with no frame reports the reason as "(unknown reason)".
  EXPECT_EQ(decoded({WebSocketMessage::Close{std::nullopt}}), R"x(error Close("(unknown reason)"))x");

  // display() gives the human form "got close frame, reason: bye", while diagnostic() above gives
  // Close("bye").
  auto close = decode_message({WebSocketMessage::Close{CloseFrame{1000, "bye"}}});
  ASSERT_FALSE(close.ok());
  EXPECT_EQ(close.error().display(), "got close frame, reason: bye");
}

// A repeated key inside data.data is not a decode error: the object keeps both entries, and
// is_duplicated lets its reader detect it.
TEST(DecodeMessage, RepeatedKeysInDataReachItsReader) {
  auto result = decode_message(
      {WebSocketMessage::Text{R"({"type":"graphql_response","request_id":1,"data":{"data":{"system":{"name":"a","name":"b"}}}})"}});
  ASSERT_TRUE(result.ok());
  const auto& answer = std::get<0>((*result)->v);
  // data is the optional Response and ->data its optional payload; both are present here because
  // the decode succeeded.
  const auto& system = answer.data->data->get_object().at("system").get_object();
  EXPECT_TRUE(pelorin::json::is_duplicated(system, "name"));
}

// Text shows its payload quoted and escaped. Binary, Ping and Pong show only a byte count. Close
// shows None or Some(CloseFrame …) with the reason escaped, and Frame shows its kind alone.
TEST(WebSocketMessageDiagnostic, NamesKindAndPayload) {
  EXPECT_EQ((WebSocketMessage{WebSocketMessage::Text{"{\"a\":\"b\"}\n"}}).diagnostic(), R"(Text("{\"a\":\"b\"}\n"))");
  EXPECT_EQ((WebSocketMessage{WebSocketMessage::Binary{"abc"}}).diagnostic(), "Binary(3 bytes)");
  EXPECT_EQ((WebSocketMessage{WebSocketMessage::Ping{}}).diagnostic(), "Ping(0 bytes)");
  EXPECT_EQ((WebSocketMessage{WebSocketMessage::Pong{"x"}}).diagnostic(), "Pong(1 bytes)");
  EXPECT_EQ((WebSocketMessage{WebSocketMessage::Close{}}).diagnostic(), "Close(None)");
  EXPECT_EQ((WebSocketMessage{WebSocketMessage::Close{CloseFrame{1001, "going \"away\""}}}).diagnostic(),
            R"(Close(Some(CloseFrame { code: 1001, reason: "going \"away\"" })))");
  EXPECT_EQ((WebSocketMessage{WebSocketMessage::Frame{}}).diagnostic(), "Frame");
}

}  // namespace
}  // namespace pelorin::protocol
