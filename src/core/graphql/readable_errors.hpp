#pragma once
// GraphQL errors as a person reads them: each message with the path it
// names, "GraphQL error: unknown script "x" (at manuallyTriggerScript)",
// "GraphQL errors: first (at system[0].name); second". The error's own text
// keeps the debug form (text_form); this one is its note and the command
// line's.

#include <string>
#include <vector>

#include "core/graphql/response.hpp"

namespace pelorin::graphql {

std::string readable_text(const std::vector<GraphQLError>& errors);

}  // namespace pelorin::graphql
