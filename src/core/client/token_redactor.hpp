#pragma once
// Keeps the authentication token out of log lines: every form in which it
// can appear in one (as given, JSON-escaped inside a request, and quoted for
// a diagnostic form, or both) is replaced by "<redacted>".

#include <string>
#include <string_view>
#include <vector>

namespace pelorin::client {

class TokenRedactor {
 public:
  explicit TokenRedactor(std::string_view token);
  std::string apply(std::string line) const;

 private:
  std::vector<std::string> forms_;  // longest first
};

}  // namespace pelorin::client
