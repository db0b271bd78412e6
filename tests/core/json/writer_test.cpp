// The compact JSON writer: members in ascending key order and standard
// string escaping, wherever the escapes fall.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "core/json/writer.hpp"

namespace pelorin::json {
namespace {

TEST(JsonWrite, SortsMembersAndEscapesStrings) {
  boost::json::value value = {
      {"b", {{"z", 1}, {"a", boost::json::array{2.5, -3, true, nullptr}}}},
      {"a", "q\"\\/\b\f\n\r\t\x01\x1f\x7f é"},
      {"B", 1.0},
  };
  EXPECT_EQ(write_sorted(value),
            R"({"B":1.0,"a":"q\"\\/\b\f\n\r\t\u0001\u001f)"
            "\x7f é"
            R"(","b":{"a":[2.5,-3,true,null],"z":1}})");
  EXPECT_EQ(write_sorted(boost::json::value(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWrite, EscapesAtEveryPositionOfLongStrings) {
  // The writer skips plain bytes in blocks; escapes must be found wherever
  // they fall within or across blocks.
  const std::pair<char, std::string_view> specials[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"},
      {'\x1f', "\\u001f"}, {' ', " "}, {'\x7f', "\x7f"}, {'\xc3', "\xc3"}, {'/', "/"},
  };
  for (std::size_t length : {1, 7, 8, 9, 16, 25}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& [special, written] : specials) {
        std::string text(length, 'a');
        text[at] = special;
        const std::string expected =
            "\"" + std::string(at, 'a') + std::string(written) + std::string(length - at - 1, 'a') + "\"";
        EXPECT_EQ(write_sorted(boost::json::value(text)), expected) << length << " " << at;
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::json
