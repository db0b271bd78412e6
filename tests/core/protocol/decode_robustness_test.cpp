// Bad input never throws, crashes or is guessed at: decode_message is fed
// mutated valid messages, random bytes and deep nesting, with a fixed seed.
// tests/fuzz/decode_message_fuzz.cpp explores further under libFuzzer.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/json/quoted.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/protocol/message.hpp"

namespace pelorin::protocol {
namespace {

const std::vector<std::string> kCorpus = {
    R"({"type":"graphql_response","request_id":0,"data":{"data":{"playSequence":{"id":"7"}}}})",
    R"x({"type":"graphql_response","request_id":1,"error":"(the gateway's error text)"})x",
    R"({"request_id":3,"type":"graphql_response"})",
    R"({"type":"graphql_response","request_id":18446744073709551615,"data":null,"error":null})",
    R"({"type":"graphql_response","request_id":9,"data":{"data":null,"errors":[{"message":"no",)"
    R"("locations":[{"line":1,"column":2}],"path":["system",0],"extensions":{"code":"X"}}],"extensions":{"a":[1.5,true]}}})",
    R"({"type":"graphql_response","request_id":2,"data":{"data":{"system":{"serial":"S-1","version":"1.2.3",)"
    R"("name":"Grüße \u00e9\ud83c\udf89\n"}}}})",
    R"({"trace":[1,2,{"x":null}],"type":"graphql_response","request_id":5,"data":{"errors":[]}})",
    R"({"type":"graphql_response","request_id":6,"data":{"data":{"a":{"a":1,"a":2}},"errors":[{"message":"m","path":[-1]}]}})",
};

// Bytes that matter to a JSON reader, to make mutations meet its edge cases.
constexpr std::string_view kInteresting =
    "{}[]\",:\\/0123456789-+.eEtrufalsn \t\r\n\x00\x01\x1f\x7f\x80\xbf\xc0\xc3\xe2\xed\xf0\xf4\xf5\xff";

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::string mutate(std::string text) {
    const int rounds = 1 + pick(4);
    for (int i = 0; i < rounds; ++i) mutate_once(text);
    return text;
  }

  std::string random_bytes() {
    std::string bytes(pick(200), '\0');
    for (auto& b : bytes) b = pick(3) == 0 ? kInteresting[pick(kInteresting.size())] : static_cast<char>(pick(256));
    return bytes;
  }

  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  void mutate_once(std::string& text) {
    const std::size_t at = pick(text.size() + 1);
    switch (pick(7)) {
      case 0:  // replace a byte
        if (at < text.size()) text[at] = kInteresting[pick(kInteresting.size())];
        break;
      case 1:  // insert a byte
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), kInteresting[pick(kInteresting.size())]);
        break;
      case 2:  // delete a span
        text.erase(at, 1 + pick(8));
        break;
      case 3:  // repeat a span, which repeats keys and values
        if (at < text.size()) text.insert(at, text.substr(at, 1 + pick(40)));
        break;
      case 4:  // truncate
        text.resize(at);
        break;
      case 5:  // flip a bit
        if (at < text.size()) text[at] = static_cast<char>(text[at] ^ (1 << pick(8)));
        break;
      default:  // splice in a piece of another message
        const auto& other = kCorpus[pick(kCorpus.size())];
        const std::size_t from = pick(other.size());
        text.insert(at, other.substr(from, 1 + pick(60)));
        break;
    }
  }

  std::mt19937_64 rng_;
};

std::string summary(const Result<std::optional<RawMessageFromGateway>, client::Error>& result) {
  if (!result) return "error " + result.error().diagnostic();
  if (!*result) return "no message";
  const auto& answer = std::get<0>((*result)->v);
  return "answer " + std::to_string(answer.request_id) + " " + graphql::text_form(answer.data) + " " +
         (answer.error ? json::quoted(*answer.error) : "None");
}

// Decodes `text` as every kind of WebSocket message and checks what each
// must give; returns the text message's summary.
std::string check(const std::string& text) {
  Result<std::optional<RawMessageFromGateway>, client::Error> result = std::optional<RawMessageFromGateway>{};
  try {
    result = decode_message({WebSocketMessage::Text{text}});
    EXPECT_FALSE(decode_message({WebSocketMessage::Binary{text}}).ok());
    auto close = decode_message({WebSocketMessage::Close{CloseFrame{1000, text}}});
    EXPECT_TRUE(!close.ok() && close.error().is<client::Error::Close>());
    EXPECT_FALSE(close.error().diagnostic().empty());
    EXPECT_FALSE(WebSocketMessage{WebSocketMessage::Text{text}}.diagnostic().empty());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw " << e.what() << " for " << json::quoted(text);
    return "threw";
  }
  if (!result) {
    EXPECT_TRUE(result.error().is<client::Error::Decode>()) << result.error().diagnostic();
    return summary(result);
  }
  EXPECT_TRUE(result->has_value());
  // Nothing guessed: what we accept is JSON by the standard reader too.
  boost::json::parse_options options;
  options.max_depth = 1000;
  boost::json::error_code ec;
  auto standard = boost::json::parse(text, ec, {}, options);
  EXPECT_FALSE(ec) << "accepted what is not JSON: " << json::quoted(text);
  // Writing the parsed message back and reading it again gives the same answer.
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok());
  if (parsed.ok()) {
    auto again = decode_message({WebSocketMessage::Text{json::write_sorted(*parsed)}});
    EXPECT_EQ(summary(again), summary(result)) << json::quoted(text);
  }
  return summary(result);
}

TEST(DecodeRobustness, CorpusDecodes) {
  for (const auto& text : kCorpus) EXPECT_EQ(check(text).rfind("answer ", 0), 0u) << text;
}

TEST(DecodeRobustness, MutatedMessages) {
  Mutator mutator(0x5eed'0001);
  int accepted = 0;
  for (int i = 0; i < 30'000; ++i) {
    const auto text = mutator.mutate(kCorpus[mutator.pick(kCorpus.size())]);
    if (check(text).rfind("answer ", 0) == 0) ++accepted;
    if (HasFailure()) break;
  }
  // The mutations reach past the parser into the record rules.
  EXPECT_GT(accepted, 100);
}

TEST(DecodeRobustness, RandomBytes) {
  Mutator mutator(0x5eed'0002);
  for (int i = 0; i < 20'000 && !HasFailure(); ++i) check(mutator.random_bytes());
}

TEST(DecodeRobustness, DeepNesting) {
  auto wrap = [](std::string_view open, std::string_view inner, std::string_view close, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::string head = R"({"type":"graphql_response","request_id":1,"data":{"data":)";
  for (int depth : {1, 100, 125, 126, 127, 1'000, 100'000}) {
    for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
      const std::string text = head + wrap(open, "1", close, depth) + "}}";
      const std::string got = check(text);
      // The envelope and the record take two levels of the reader's 128.
      if (depth <= 126) {
        EXPECT_EQ(got.rfind("answer 1 ", 0), 0u) << depth;
      } else {
        EXPECT_NE(got.find("recursion limit exceeded"), std::string::npos) << depth << " " << got;
      }
    }
    // Unclosed nesting, and nesting inside the errors list.
    check(head + std::string(static_cast<std::size_t>(depth), '['));
    check(R"({"type":"graphql_response","request_id":1,"data":{"errors":[{"message":"m","extensions":)" +
          wrap("{\"x\":[", "null", "]}", depth / 2) + "}]}}");
  }
}

TEST(DecodeRobustness, LargeObjectsWithRepeatedKeys) {
  std::string text = R"({"type":"graphql_response","request_id":1,"data":{"data":{)";
  for (int i = 0; i < 50'000; ++i) text += "\"k" + std::to_string(i % 20'000) + "\":" + std::to_string(i) + ",";
  text += R"("end":true}}})";
  auto result = decode_message({WebSocketMessage::Text{text}});
  ASSERT_TRUE(result.ok()) << result.error().diagnostic();
  const auto& data = std::get<0>((*result)->v).data->data->get_object();
  EXPECT_TRUE(json::is_duplicated(data, "k0"));
  EXPECT_TRUE(json::is_duplicated(data, "k19999"));
  EXPECT_FALSE(json::is_duplicated(data, "end"));
  EXPECT_EQ(data.at("k0").as_int64(), 40'000);
}

}  // namespace
}  // namespace pelorin::protocol
