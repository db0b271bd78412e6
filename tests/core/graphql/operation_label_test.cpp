// The name a log line gives a request, read from its GraphQL document.

#include <gtest/gtest.h>

#include <string_view>

#include "core/graphql/operation_label.hpp"

namespace pelorin::graphql {
namespace {

// The label is the first definition's kind and name, after skipping a byte order mark, whitespace,
// commas and # comments. An anonymous operation or a bare selection set gives just "query". A
// fragment, a keyword run into a name as in queryX, or an empty document gives "operation".
TEST(OperationLabel, NamesTheFirstDefinitionsKindAndName) {
  struct Case {
    std::string_view document;
    std::string_view label;
  };
  const Case cases[] = {
      {"query BasicSystemInfo {\n  system { serial }\n}", "query BasicSystemInfo"},
      {"mutation PlaySequence($input: PlaySequenceInput!) { playSequence(input: $input) }", "mutation PlaySequence"},
      {"subscription Events{events}", "subscription Events"},
      {"  # leading comment\n,\tquery\n  Named_2 { a }", "query Named_2"},
      {"\xEF\xBB\xBFquery Bom { a }", "query Bom"},
      {"query { a }", "query"},
      {"query($x: Int) { a }", "query"},
      {"{ system { serial } }", "query"},
      {"fragment F on T { a }", "operation"},
      {"queryX { a }", "operation"},
      {"", "operation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(operation_label(c.document), c.label) << c.document;
  }
}

}  // namespace
}  // namespace pelorin::graphql
