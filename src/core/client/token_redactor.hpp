#pragma once
// Keeps the authentication token out of log lines and error texts: every
// form in which it can appear in one (as given, JSON-escaped inside a
// request, and quoted for a diagnostic form, or both) is replaced by a
// marker: "<redacted>" in log lines, "[redacted]" in the texts of errors.

#include <string>
#include <string_view>
#include <vector>

namespace pelorin::client {

class TokenRedactor {
 public:
  explicit TokenRedactor(std::string_view token, std::string marker = "<redacted>");
  std::string apply(std::string line) const;

 private:
  std::vector<std::string> forms_;  // longest first
  std::string marker_;
};

}  // namespace pelorin::client
