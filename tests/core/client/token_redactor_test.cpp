// The token's redaction from failures and log lines: every form in which a
// text can show it, through every text and detail of a core error, the short
// tokens that are left, the module's own words that stay whole, and the later
// tokens a redactor learns.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "core/client/token_redactor.hpp"
#include "core/error/client_error.hpp"
#include "core/json/quoted.hpp"

namespace pelorin::client {
namespace {

// A token with characters that JSON and quoting escape, so that each form
// differs from the others.
const std::string kToken = "eyJhb.\"pay\\load\"\t.sig";

std::string json_form(const std::string& text) {
  std::string quoted = boost::json::serialize(boost::json::string(text));
  return quoted.substr(1, quoted.size() - 2);
}
std::string quoted_form(const std::string& text) {
  std::string quoted = json::quoted(text);
  return quoted.substr(1, quoted.size() - 2);
}

TEST(TokenRedactor, FailuresShowNoFormOfTheToken) {
  const auto redactor = TokenRedactor::for_failures(kToken);
  const std::string forms[] = {kToken, json_form(kToken), quoted_form(kToken), quoted_form(json_form(kToken))};
  for (const auto& form : forms) {
    EXPECT_EQ(redactor.apply("a " + form + " b " + form), "a [redacted] b [redacted]") << form;
  }
  // Glued to other text, and as a quoted value inside a decode error's text.
  EXPECT_EQ(redactor.apply("x" + kToken + "y"), "x[redacted]y");
  EXPECT_EQ(redactor.apply("invalid type: string " + json::quoted(kToken) + ", expected u64"),
            "invalid type: string \"[redacted]\", expected u64");
  // Log lines keep their own marker.
  EXPECT_EQ(TokenRedactor(kToken).apply("t " + kToken), "t <redacted>");
}

TEST(TokenRedactor, ReachesEveryTextAndDetailOfAFailure) {
  const auto redactor = TokenRedactor::for_failures(kToken);
  auto extensions = boost::json::object{{kToken, boost::json::array{kToken, 7}}, {"why", "bad " + kToken}};
  graphql::GraphQLError error{"no " + kToken, std::nullopt,
                              std::vector{graphql::PathSegment{graphql::PathSegment::Key{kToken}}}, extensions};
  auto graphql = redactor.apply(PelorinError(GraphQLErrors{{error}}));
  EXPECT_EQ(graphql.display(),
            R"(GraphQL errors: [Error { message: "no [redacted]", locations: None, path: Some([Key("[redacted]")]), )"
            R"(extensions: Some({"[redacted]": Array [String("[redacted]"), Number(7)], )"
            R"("why": String("bad [redacted]")}) }])");

  auto failed = redactor.apply(PelorinError::from(
      Error::unknown("no response")
          .with_cause("the gateway closed the connection with code 4000 and reason " + json::quoted(kToken))));
  EXPECT_EQ(failed.display(), "unknown: no response");
  EXPECT_EQ(failed.cause(), "the gateway closed the connection with code 4000 and reason \"[redacted]\"");

  auto refused = redactor.apply(PelorinError(CommunicationError{"HTTP error: 401 " + kToken}));
  EXPECT_EQ(refused.display(), "Communication error: HTTP error: 401 [redacted]");
}

TEST(TokenRedactor, FailuresKeepAShortTokenAndEveryTextWithoutTheToken) {
  // A short token matches ordinary words: "restart" and "token" stay.
  for (std::string token : {"t", "token", "1234567"}) {
    const auto redactor = TokenRedactor::for_failures(token);
    auto failed = redactor.apply(PelorinError::from(
        Error::gateway_error("token t expired, 1234567").with_cause(R"(reason "restart")")));
    EXPECT_EQ(failed.display(), "token t expired, 1234567") << token;
    EXPECT_EQ(failed.cause(), R"(reason "restart")") << token;
  }
  EXPECT_EQ(TokenRedactor::for_failures("12345678").apply("a 12345678"), "a [redacted]");
  // With the token elsewhere, nothing changes.
  const auto redactor = TokenRedactor::for_failures(kToken);
  auto plain = PelorinError(CommunicationError{"IO error: Connection refused"});
  EXPECT_EQ(redactor.apply(plain).display(), plain.display());
}

TEST(TokenRedactor, LogLinesKeepAShortTokenAsFailuresDo) {
  for (std::string token : {"t", "token", "1234567"}) {
    EXPECT_EQ(TokenRedactor(token).apply("connection to 127.0.0.1:80 ended: token t expired, 1234567"),
              "connection to 127.0.0.1:80 ended: token t expired, 1234567")
        << token;
  }
  EXPECT_EQ(TokenRedactor("12345678").apply("a 12345678"), "a <redacted>");
}

TEST(TokenRedactor, TheModulesOwnTextsStayWholeAndWhatCameFromOutsideIsHidden) {
  // A token that is one of the texts' own words: the fixed texts keep it,
  // the gateway's texts (here a close reason, as the cause) hide it.
  const auto redactor = TokenRedactor::for_failures("response");
  auto no_data = redactor.apply(PelorinError(GenericError{std::string("GraphQL response contained no data")})
                                    .with_kind(ErrorKind::protocol)
                                    .with_own_text());
  EXPECT_EQ(no_data.display(), "GraphQL response contained no data");
  EXPECT_EQ(no_data.kind(), ErrorKind::protocol);
  auto unanswered = redactor.apply(
      PelorinError::from(Error::unknown("no response").with_own_text().with_cause(R"(reason "response")")));
  EXPECT_EQ(unanswered.display(), "unknown: no response");
  EXPECT_EQ(unanswered.cause(), R"(reason "[redacted]")");
  // A text not marked as the module's own may carry outside content.
  for (const Error& error : {Error::unknown("no response"), Error::gateway_error("bad response"),
                             Error::close("bad response"), Error::decode("bad response")}) {
    EXPECT_EQ(redactor.apply(PelorinError::from(error)).display().find("response"), std::string::npos)
        << error.diagnostic();
  }
}

TEST(TokenRedactor, HidesEveryTokenItLearnsUpToItsBound) {
  TokenRedactor redactor(kToken);
  const std::string second = "second.token";
  redactor.add(second);
  EXPECT_EQ(redactor.apply("a " + kToken + " b " + json_form(second)), "a <redacted> b <redacted>");
  // One token inside another: the longer is replaced whole.
  redactor.add("second.t");
  EXPECT_EQ(redactor.apply(second + " second.t"), "<redacted> <redacted>");

  // The oldest goes once kTokensKept are known; a token added again is the
  // latest once more, and so it stays.
  auto nth = [](std::size_t i) { return "token-" + std::to_string(i) + "-x"; };
  redactor.add(kToken);
  for (std::size_t i = 0; i + 1 < TokenRedactor::kTokensKept; ++i) redactor.add(nth(i));
  EXPECT_EQ(redactor.apply(kToken), "<redacted>");
  EXPECT_EQ(redactor.apply(second), second);
  redactor.add(nth(0));                            // the latest again
  redactor.add(nth(TokenRedactor::kTokensKept));   // kToken, the oldest now, goes
  EXPECT_EQ(redactor.apply(kToken), kToken);
  redactor.add(nth(TokenRedactor::kTokensKept + 1));  // then nth(1)
  EXPECT_EQ(redactor.apply(nth(1)), nth(1));
  EXPECT_EQ(redactor.apply(nth(0) + " " + nth(2)), "<redacted> <redacted>");
}

TEST(TokenRedactor, FailuresLearnLaterTokensButNoShortOne) {
  auto redactor = TokenRedactor::for_failures("1234");
  redactor.add("abc");
  redactor.add(kToken);
  redactor.add("");
  auto failed = redactor.apply(PelorinError::from(Error::gateway_error("abc 1234 " + kToken)));
  EXPECT_EQ(failed.display(), "abc 1234 [redacted]");
}

}  // namespace
}  // namespace pelorin::client
