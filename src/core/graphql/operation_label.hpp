#pragma once
// The kind and name of the operation a GraphQL document defines, as a log
// line names a request: "query BasicSystemInfo", "mutation PlaySequence",
// "query" for an anonymous one.

#include <string>
#include <string_view>

namespace pelorin::graphql {

// Reads only the document's first definition; a document that starts with
// anything else is named "operation".
std::string operation_label(std::string_view document);

}  // namespace pelorin::graphql
