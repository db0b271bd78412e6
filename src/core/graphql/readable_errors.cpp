/*
 * Builds one readable line from a list of GraphQL errors. Messages are joined with "; ", and each
 * error's path is written by append_path.
 */
#include "core/graphql/readable_errors.hpp"

#include <variant>

namespace pelorin::graphql {

namespace {

// ["system", 0, "name"] as system[0].name: a key after anything written
// takes a dot.
void append_path(std::string& text, const std::vector<PathSegment>& path) {
  // Remembering where this path began lets the first key skip its dot even though the text already
  // holds the message. For example, [0, "a"] gives [0].a and ["a"] gives a.
  const std::size_t start = text.size();
  for (const auto& segment : path) {
    if (const auto* key = std::get_if<PathSegment::Key>(&segment.v)) {
      if (text.size() > start) text += '.';
      text += key->key;
    } else {
      text += '[' + std::to_string(std::get<PathSegment::Index>(segment.v).index) + ']';
    }
  }
}

}  // namespace

std::string readable_text(const std::vector<GraphQLError>& errors) {
  if (errors.empty()) return "GraphQL errors: (none given)";
  std::string text = errors.size() == 1 ? "GraphQL error: " : "GraphQL errors: ";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += "; ";
    text += errors[i].message;
    if (errors[i].path && !errors[i].path->empty()) {
      text += " (at ";
      append_path(text, *errors[i].path);
      text += ')';
    }
  }
  return text;
}

}  // namespace pelorin::graphql
