// Display and diagnostic texts of the gateway client's error and of the core
// error, nesting included.

#include <gtest/gtest.h>

#include <string>

#include "core/error/client_error.hpp"
#include "core/error/pelorin_error.hpp"

namespace pelorin {
namespace {

struct ClientErrorCase {
  client::Error error;
  std::string_view display;
  std::string_view diagnostic;
};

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
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(ClientError, NestsDisplayTexts) {
  auto inner = client::Error::binary_messages_not_supported();
  EXPECT_EQ(client::Error::decode(inner.display()).display(),
            "message decode error, reason: binary messages not yet supported");
  EXPECT_EQ(client::Error::decode(client::Error::close("going away").display()).display(),
            "message decode error, reason: got close frame, reason: going away");
}

TEST(PelorinError, DisplayPerVariant) {
  EXPECT_EQ(PelorinError(CommunicationError{"IO error: Connection refused"}).display(),
            "Communication error: IO error: Connection refused");
  EXPECT_EQ(PelorinError(GenericError{"GraphQL response contained no data"}).display(),
            "GraphQL response contained no data");
  EXPECT_EQ(PelorinError(GenericError{""}).display(), "");
  EXPECT_EQ(PelorinError(GraphQLErrors{}).display(), "GraphQL errors: []");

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
  for (const auto& e : errors) {
    auto converted = PelorinError::from(e);
    ASSERT_TRUE(converted.is<GenericError>());
    EXPECT_EQ(converted.display(), e.display());
  }
  EXPECT_EQ(PelorinError::from(client::Error::unknown("no response")).display(), "unknown: no response");
}

}  // namespace
}  // namespace pelorin
