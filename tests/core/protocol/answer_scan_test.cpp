// The one-pass reading of an answer: it reads every ordinary answer, reads
// it as the full reading does, and leaves every other text to the full
// reading.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graphql/response.hpp"
#include "core/protocol/answer_scan.hpp"
#include "core/protocol/message.hpp"

namespace pelorin::protocol {
namespace {

// An answer as its parts' text forms, for comparing two readings.
std::string form(const RawMessageFromGateway& message) {
  const auto& answer = std::get<RawMessageFromGateway::GraphQLResponse>(message.v);
  std::string out = "request_id=" + std::to_string(answer.request_id);
  out += " error=" + (answer.error ? "\"" + *answer.error + "\"" : std::string("none"));
  out += " response=" + graphql::text_form(answer.data);
  return out;
}

// The same data, the record of repeated keys included (the data's readers
// see it; text forms leave it out).
bool same_data(const RawMessageFromGateway& a, const RawMessageFromGateway& b) {
  const auto& x = std::get<RawMessageFromGateway::GraphQLResponse>(a.v).data;
  const auto& y = std::get<RawMessageFromGateway::GraphQLResponse>(b.v).data;
  if (!x || !y || !x->data || !y->data) return true;  // the text forms compared presence
  return *x->data == *y->data;
}

// Read in one pass, and read as the full reading reads it.
void expect_scanned_alike(const std::string& text) {
  auto scanned = scan_answer(text);
  ASSERT_TRUE(scanned.has_value()) << text;
  auto full = detail::read_answer(text);
  ASSERT_TRUE(full.ok()) << text << ": " << full.error();
  EXPECT_EQ(form(*scanned), form(*full)) << text;
  EXPECT_TRUE(same_data(*scanned, *full)) << text;
}

TEST(AnswerScan, ReadsOrdinaryAnswersAsTheFullReadingDoes) {
  const std::vector<std::string> answers = {
      R"({"type":"graphql_response","request_id":7,"data":{"data":{"system":{"serial":"S","version":"1","name":null}}}})",
      // Members in any order, with others of any kind around them.
      R"({"data":{"x":[1,{"y":2}],"data":{"a":1}},"extra":{"deep":[[{"k":"v"}]]},"request_id":18446744073709551615,)"
      R"("type":"graphql_response","more":"te\"xt","n":-1.5e3})",
      // Data of every kind, escaped strings and repeated keys inside it.
      R"({"type":"graphql_response","request_id":0,"data":{"data":{"s":"a\nb","t\"":"\u00e9"}}})",
      R"({"type":"graphql_response","request_id":0,"data":{"data":"ab"}})",
      R"({"type":"graphql_response","request_id":0,"data":{"data":[1,-2,3.5,true,null,"\u00e9"]}})",
      R"({"type":"graphql_response","request_id":0,"data":{"data":{"k":1,"k":2,"o":{"z":1,"z":{}}}}})",
      R"({"type":"graphql_response","request_id":0,"data":{"data":12}})",
      // Absent and null members; an error beside them.
      R"({"type":"graphql_response","request_id":3})",
      R"({"type":"graphql_response","request_id":3,"data":null,"error":"not allowed"})",
      R"({"type":"graphql_response","request_id":3,"data":{},"error":null})",
      R"({"type":"graphql_response","request_id":3,"data":{"data":null,"errors":null,"extensions":null}})",
      // Repeated keys that the record does not read.
      R"({"type":"graphql_response","request_id":3,"x":1,"x":2,"data":{"y":1,"y":[]}})",
      " \n{\"type\" : \"graphql_response\" , \"request_id\" : 5 }\t\r\n",
  };
  for (const auto& text : answers) expect_scanned_alike(text);
}

TEST(AnswerScan, LeavesEveryOtherTextToTheFullReading) {
  const std::vector<std::string> others = {
      // What the full reading fails.
      "", "[]", "5", R"("graphql_response")", "{", R"({"type":"graphql_response","request_id":1}x)",
      R"({"request_id":1})", R"({"type":"graphql_response"})", R"({"type":"graphql","request_id":1})",
      R"({"type":null,"request_id":1})", R"({"type":"graphql_response","request_id":-1})",
      R"({"type":"graphql_response","request_id":1.0})", R"({"type":"graphql_response","request_id":"1"})",
      R"({"type":"graphql_response","request_id":null})",
      R"({"type":"graphql_response","request_id":1,"request_id":1})",
      R"({"type":"graphql_response","type":"graphql_response","request_id":1})",
      R"({"type":"graphql_response","request_id":1,"data":5})",
      R"({"type":"graphql_response","request_id":1,"data":[]})",
      R"({"type":"graphql_response","request_id":1,"data":{"data":1,"data":2}})",
      R"({"type":"graphql_response","request_id":1,"error":5})",
      R"({"type":"graphql_response","request_id":1,"error":{}})",
      R"({"type":"graphql_response","request_id":1,"data":{"errors":{}}})",
      R"({"type":"graphql_response","request_id":1,"data":{"extensions":[]}})",
      // What the full reading reads, left to it all the same: GraphQL
      // errors and extensions, escaped keys and strings of the record.
      R"({"type":"graphql_response","request_id":1,"data":{"errors":[{"message":"m"}]}})",
      R"({"type":"graphql_response","request_id":1,"data":{"extensions":{"a":1}}})",
      R"({"type":"graphql_resp\u006fnse","request_id":1})",
      R"({"typ\u0065":"graphql_response","request_id":1})",
      R"({"type":"graphql_response","request_id":1,"data":{"d\u0061ta":{}}})",
      R"({"type":"graphql_response","request_id":1,"error":"a\"b"})",
      R"({"type":"graphql_response","request_id":1,"data":{"data":"a\"b"}})",
  };
  for (const auto& text : others) {
    EXPECT_FALSE(scan_answer(text).has_value()) << text;
  }
  // And a large answer, which the full reading takes in two passes.
  std::string large = R"({"type":"graphql_response","request_id":1,"data":{"data":")" + std::string(70000, 'x') + "\"}}";
  EXPECT_FALSE(scan_answer(large).has_value());
  EXPECT_TRUE(detail::read_answer(large).ok());
}

// Whatever the text, decode_message reads it as the full reading does:
// byte by byte changes of ordinary answers, each read both ways.
TEST(AnswerScan, AgreesWithTheFullReadingOnEveryChangeOfAnAnswer) {
  const std::string answers[] = {
      R"({"type":"graphql_response","request_id":42,"data":{"data":{"playSequence":{"id":"p"}},"x":[{}]},"error":"e"})",
      R"({"error":null,"data":{"errors":null,"data":[1,{"k":"v","k":true}]},"request_id":1,"type":"graphql_response"})",
  };
  const std::string replacements = "{}[]\",:\\ 0-.eE1nultrfa\xFF";
  int scanned = 0;
  for (const auto& answer : answers) {
    for (std::size_t at = 0; at < answer.size(); ++at) {
      for (char c : replacements) {
        for (bool insert : {false, true}) {
          std::string text = answer;
          if (insert) text.insert(at, 1, c);
          else text[at] = c;
          auto one_pass = scan_answer(text);
          if (!one_pass) continue;
          ++scanned;
          auto full = detail::read_answer(text);
          ASSERT_TRUE(full.ok()) << text << ": " << full.error();
          ASSERT_EQ(form(*one_pass), form(*full)) << text;
          ASSERT_TRUE(same_data(*one_pass, *full)) << text;
        }
      }
    }
  }
  EXPECT_GT(scanned, 100);  // the changes that keep an ordinary answer
}

}  // namespace
}  // namespace pelorin::protocol
