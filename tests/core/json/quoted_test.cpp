// Quoted texts as text forms, diagnostics and failure texts show them.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "core/json/quoted.hpp"

namespace pelorin::json {
namespace {

TEST(QuotedText, EscapesWhatIsNotPlainlyPrintable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {std::string_view("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"/'", R"("/'")"},
      {"Grüße, 日本, 🎉", R"("Grüße, 日本, 🎉")"},
      {"e\xCC\x81", R"("e\u{301}")"},                       // combining acute accent
      {"\xE0\xA4\x95\xE0\xA4\xBF", R"("क\u{93f}")"},      // a spacing combining mark (Mc)
      {"\xE2\x83\x9D", R"("\u{20dd}")"},                    // enclosing mark (Me)
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},                   // no-break space
      {"\xE2\x80\x8B\xE2\x80\xA8\xE2\x80\xA9", R"("\u{200b}\u{2028}\u{2029}")"},
      {"\xEF\xBB\xBF", R"("\u{feff}")"},                    // format character
      {"\xC2\x85", R"("\u{85}")"},                          // C1 control
      {"\xEE\x80\x80", R"("\u{e000}")"},                    // private use
      {"\xCD\xB8", R"("\u{378}")"},                         // unassigned
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},               // tag character
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},              // noncharacter
      {"\xE3\x80\x80", R"("\u{3000}")"},                    // ideographic space
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},  // not UTF-8
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(quoted(text), expected) << text;
  }
}

}  // namespace
}  // namespace pelorin::json
