/*
 * Scans only the start of a GraphQL document to label its first definition. skip_ignored passes
 * over ignored text, name_at takes the next run of name characters, and operation_label joins the
 * kind and the name.
 */
#include "core/graphql/operation_label.hpp"

#include <cstddef>

namespace pelorin::graphql {

namespace {

bool is_name_char(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Past white space, commas and comments, which GraphQL ignores.
std::size_t skip_ignored(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == '#') {
      while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '\xEF' || c == '\xBB' ||
               c == '\xBF') {
      ++at;  // the last three: a byte order mark
    } else {
      break;
    }
  }
  return at;
}

std::string_view name_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_name_char(text[end])) ++end;
  return text.substr(at, end - at);
}

}  // namespace

std::string operation_label(std::string_view document) {
  std::size_t at = skip_ignored(document, 0);
  // A document that opens with { is the shorthand for an anonymous query, so it is labelled
  // "query" with no name.
  if (at < document.size() && document[at] == '{') return "query";
  const std::string_view kind = name_at(document, at);
  // Any other leading word gets the fallback label; for example "fragment F on T" reads the kind
  // "fragment" and gives "operation".
  if (kind != "query" && kind != "mutation" && kind != "subscription") return "operation";
  at = skip_ignored(document, at + kind.size());
  const std::string_view name = name_at(document, at);
  // When no name follows the kind, as in "query {", the label is the kind alone.
  if (name.empty()) return std::string(kind);
  return std::string(kind) + " " + std::string(name);
}

}  // namespace pelorin::graphql
