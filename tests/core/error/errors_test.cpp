// Display and diagnostic texts of the gateway client's error and of the core
// error, nesting included, and the core error's redaction.

#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "core/error/client_error.hpp"
#include "core/error/pelorin_error.hpp"

namespace pelorin {
namespace {

// Checks the texts and classification of the gateway client's error and of the core error that
// wraps it. A client::Error has a human display and a diagnostic that names its variant and quotes
// its reason. PelorinError::from turns it into a GenericError with the same display, while
// with_cause and with_ending add a cause, a close code and whether the request was sent, and these
// decide the kind. redacted passes every text through a string function, keeping kind and details.
// Most tests are tables of cases run through one loop.
struct ClientErrorCase {
  client::Error error;
  std::string_view display;
  std::string_view diagnostic;
};

// Empty reasons keep their fixed prefix, so close("") still ends in "reason: " while
// gateway_error("") displays as nothing.
TEST(ClientError, DisplayAndDiagnosticPerVariant) {
  const ClientErrorCase cases[] = {
      {client::Error::unknown("no response"), "unknown: no response", R"(Unknown("no response"))"},
      {client::Error::close("bye"), "got close frame, reason: bye", R"(Close("bye"))"},
      {client::Error::close(""), "got close frame, reason: ", R"(Close(""))"},
      {client::Error::decode("Received message for unknown request"),
       "message decode error, reason: Received message for unknown request",
       R"(Decode("Received message for unknown request"))"},
      {client::Error::send("channel closed"), "message sending error, reason: channel closed",
       R"(Send("channel closed"))"},
      {client::Error::sender_shutdown("Couldn't shutdown sender"),
       "sender shutdown error, reason: Couldn't shutdown sender", R"(SenderShutdown("Couldn't shutdown sender"))"},
      {client::Error::binary_messages_not_supported(), "binary messages not yet supported",
       "BinaryMessagesNotSupported"},
      {client::Error::gateway_error("token expired"), "token expired", R"(GatewayError("token expired"))"},
      {client::Error::gateway_error(""), "", R"(GatewayError(""))"},
      // The diagnostic quotes; the display passes the text on unchanged.
      {client::Error::decode("missing field `type`\n\"x\"\te\xCC\x81"),
       "message decode error, reason: missing field `type`\n\"x\"\te\xCC\x81",
       R"(Decode("missing field `type`\n\"x\"\te\u{301}"))"},
  };
  // Both texts are compared for every case, so a new variant needs a row with its display and its
  // diagnostic.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

// The outer prefix goes before the inner display unchanged, so a close inside a decode shows two
// "reason:" parts in a row.
TEST(ClientError, NestsDisplayTexts) {
  auto inner = client::Error::binary_messages_not_supported();
  EXPECT_EQ(client::Error::decode(inner.display()).display(),
            "message decode error, reason: binary messages not yet supported");
  EXPECT_EQ(client::Error::decode(client::Error::close("going away").display()).display(),
            "message decode error, reason: got close frame, reason: going away");
}

// Only CommunicationError gets a prefix; a GenericError shows its text alone, even when it is
// empty.
TEST(PelorinError, DisplayPerVariant) {
  EXPECT_EQ(PelorinError(CommunicationError{"IO error: Connection refused"}).display(),
            "Communication error: IO error: Connection refused");
  EXPECT_EQ(PelorinError(GenericError{"GraphQL response contained no data"}).display(),
            "GraphQL response contained no data");
  EXPECT_EQ(PelorinError(GenericError{""}).display(), "");
  EXPECT_EQ(PelorinError(GraphQLErrors{}).display(), "GraphQL errors: []");

  // Locations and path are Some only when set, and the display escapes the quotes inside a
  // message, as the second error shows.
  graphql::GraphQLError error{"invalid args", std::vector{graphql::ErrorLocation{2, 5}},
                              std::vector{graphql::PathSegment{graphql::PathSegment::Key{"manuallyTriggerScript"}}},
                              std::nullopt};
  graphql::GraphQLError bare{"second \"one\"", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(PelorinError(GraphQLErrors{{error, bare}}).display(),
            R"(GraphQL errors: [Error { message: "invalid args", locations: Some([Location { line: 2, column: 5 }]), )"
            R"(path: Some([Key("manuallyTriggerScript")]), extensions: None }, )"
            R"(Error { message: "second \"one\"", locations: None, path: None, extensions: None }])");
}

TEST(PelorinError, FromClientErrorKeepsItsDisplay) {
  const client::Error errors[] = {
      client::Error::unknown("no response"),
      client::Error::decode(client::Error::binary_messages_not_supported().display()),
      client::Error::gateway_error("denied"),
  };
  // Every converted client error must be a GenericError, not a communication or GraphQL one.
  for (const auto& e : errors) {
    auto converted = PelorinError::from(e);
    ASSERT_TRUE(converted.is<GenericError>());
    EXPECT_EQ(converted.display(), e.display());
  }
  // The conversion adds nothing to the text: the variant's own prefix is all that shows.
  EXPECT_EQ(PelorinError::from(client::Error::unknown("no response")).display(), "unknown: no response");
}

// A redaction of "SECRET" by "[r]".
std::string redact_secret(std::string text) {
  // The search resumes where "[r]" was written, and "[r]" holds no "SECRET", so the loop ends;
  // "SECRETSECRET" becomes "[r]SECRET", then "[r][r]".
  for (auto at = text.find("SECRET"); at != std::string::npos; at = text.find("SECRET", at)) {
    text.replace(at, 6, "[r]");
  }
  return text;
}

// Redaction reaches the display text and, when present, the cause.
TEST(PelorinError, RedactedReachesTextAndCause) {
  auto communication = PelorinError(CommunicationError{"HTTP error: 401 SECRET"}).redacted(redact_secret);
  EXPECT_EQ(communication.display(), "Communication error: HTTP error: 401 [r]");
  // A CommunicationError built from text alone has no cause, and redaction does not create one.
  EXPECT_FALSE(communication.cause());

  auto closed = PelorinError::from(client::Error::unknown("no response SECRET")
                                       .with_cause(R"(the gateway closed the connection with code 4000 and reason "SECRET")"))
                    .redacted(redact_secret);
  ASSERT_TRUE(closed.is<GenericError>());
  EXPECT_EQ(closed.display(), "unknown: no response [r]");
  EXPECT_EQ(closed.cause(), R"(the gateway closed the connection with code 4000 and reason "[r]")");
}

// The redaction must reach the message, path keys and extensions, including object keys and
// strings nested in arrays and objects.
TEST(PelorinError, RedactedReachesEveryDetailOfGraphQLErrors) {
  using graphql::PathSegment;
  auto extensions = boost::json::parse(
                        R"({"code": "SECRET-1", "SECRET": {"list": [1, "x SECRET", {"SECRETkey": true}], "n": 2.5},)"
                        R"( "plain": "text", "a": null})")
                        .as_object();
  // The path mixes keys and an index; only keys are text, so Index(4) is kept as it is.
  graphql::GraphQLError error{"bad SECRET", std::vector{graphql::ErrorLocation{3, 7}},
                              std::vector{PathSegment{PathSegment::Key{"SECRET"}}, PathSegment{PathSegment::Index{4}},
                                          PathSegment{PathSegment::Key{"name"}}},
                              extensions};
  // Two keys that are one after redaction: the first stays.
  graphql::GraphQLError colliding{"m", std::nullopt, std::nullopt,
                                  boost::json::parse(R"({"b": 1, "[r]": 2, "SECRET": 3})").as_object()};
  // The second error's keys "[r]" and "SECRET" both become "[r]"; the first, with value 2, is kept
  // and the value 3 is dropped.
  auto redacted = PelorinError(GraphQLErrors{{error, colliding}}).redacted(redact_secret);
  ASSERT_TRUE(redacted.is<GraphQLErrors>());
  // Extension keys show in sorted order after redaction, at every depth, so "[r]" comes before
  // "a", and numbers, booleans and null pass unchanged.
  EXPECT_EQ(redacted.display(),
            R"(GraphQL errors: [Error { message: "bad [r]", locations: Some([Location { line: 3, column: 7 }]), )"
            R"(path: Some([Key("[r]"), Index(4), Key("name")]), extensions: Some({"[r]": Object {"list": Array )"
            R"([Number(1), String("x [r]"), Object {"[r]key": Bool(true)}], "n": Number(2.5)}, "a": Null, )"
            R"("code": String("[r]-1"), "plain": String("text")}) }, )"
            R"(Error { message: "m", locations: None, path: None, extensions: Some({"[r]": Number(2), "b": Number(1)}) }])");
}

// The kind depends on the variant and on an ending, not on the text, except where with_kind sets
// it outright.
TEST(PelorinError, KindOfEachFailure) {
  struct Case {
    PelorinError error;
    ErrorKind kind;
  };
  // with_ending({}) turns both a missing answer and a failed send into connection_closed; without
  // it, unknown is protocol and send is other.
  const Case cases[] = {
      {PelorinError(CommunicationError{"IO error: Connection refused"}), ErrorKind::other},
      {PelorinError(CommunicationError{"open timeout: ..."}).with_kind(ErrorKind::open_timeout),
       ErrorKind::open_timeout},
      {PelorinError(GraphQLErrors{}), ErrorKind::graphql},
      {PelorinError::from(client::Error::gateway_error("unauthorized: expired")), ErrorKind::gateway},
      {PelorinError::from(client::Error::decode("missing field `data`")), ErrorKind::protocol},
      // Without an end of the connection: an answer with neither result nor error.
      {PelorinError::from(client::Error::unknown("no response")), ErrorKind::protocol},
      {PelorinError::from(client::Error::unknown("no response").with_cause("closed").with_ending({})),
       ErrorKind::connection_closed},
      {PelorinError::from(client::Error::send("send failed because receiver is gone").with_ending({})),
       ErrorKind::connection_closed},
      // A write failure is a cause, never a call's own failure: no kind.
      {PelorinError::from(client::Error::send("Broken pipe")), ErrorKind::other},
  };
  // The display is streamed on failure to show which case went wrong.
  for (const auto& c : cases) EXPECT_EQ(c.error.kind(), c.kind) << c.error.display();
}

// An ending of {4000, true} gives close code 4000 and a sent request, and these must survive
// redaction along with the kind.
TEST(PelorinError, RedactedKeepsKindAndDetails) {
  auto closed = PelorinError::from(client::Error::unknown("no response")
                                       .with_cause(R"(the gateway closed the connection with code 4000 and reason "SECRET")")
                                       .with_ending({4000, true}))
                    .redacted(redact_secret);
  EXPECT_EQ(closed.kind(), ErrorKind::connection_closed);
  EXPECT_EQ(closed.close_code(), 4000);
  EXPECT_TRUE(closed.request_sent());
  EXPECT_EQ(closed.cause(), R"(the gateway closed the connection with code 4000 and reason "[r]")");

  // An empty ending still makes the kind connection_closed but gives no close code and no sent
  // request.
  auto refused = PelorinError::from(client::Error::send("send failed because receiver is gone").with_ending({}))
                     .redacted(redact_secret);
  EXPECT_EQ(refused.close_code(), std::nullopt);
  EXPECT_FALSE(refused.request_sent());
}

// Errors without "SECRET", with quotes, nulls, nested values or an empty list, must come back with
// identical display and cause.
TEST(PelorinError, RedactedLeavesAnErrorWithoutTheTextAsItWas) {
  const PelorinError errors[] = {
      PelorinError(GraphQLErrors{{graphql::GraphQLError{
          "m \"q\"", std::vector{graphql::ErrorLocation{1, 2}},
          std::vector{graphql::PathSegment{graphql::PathSegment::Key{"k"}}},
          boost::json::parse(R"({"z": 1, "a": [2, "s", {"d": "e"}], "n": null})").as_object()}}}),
      PelorinError(GraphQLErrors{}),
      PelorinError(CommunicationError{"IO error: Connection refused"}),
      PelorinError::from(client::Error::decode("invalid type: string \"x\"").with_cause("keep-alive timeout")),
  };
  for (const auto& error : errors) {
    // The const error is copied and the copy redacted, so the expected texts come from the
    // untouched original.
    auto redacted = PelorinError(error).redacted(redact_secret);
    EXPECT_EQ(redacted.display(), error.display());
    EXPECT_EQ(redacted.cause(), error.cause());
  }
}

}  // namespace
}  // namespace pelorin
