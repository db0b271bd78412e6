#pragma once
// Quoted texts as they appear in text forms, diagnostics and failure texts:
// "..." with \" \\ \t \r \n \0, and \u{..} (lower-case hex) for every other
// character that is not printable or that is a combining mark. Everything
// else, non-ASCII included, is written as it is.

#include <string>
#include <string_view>

namespace pelorin::json {

std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

}  // namespace pelorin::json
