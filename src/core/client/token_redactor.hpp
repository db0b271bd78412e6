#pragma once
// Keeps the authentication token out of log lines and failures: every form
// in which it can appear in a text (as given, JSON-escaped inside a request,
// and quoted for a diagnostic form, or both) is replaced by a marker:
// "<redacted>" in log lines, "[redacted]" in failures.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/pelorin_error.hpp"

namespace pelorin::client {

class TokenRedactor {
 public:
  explicit TokenRedactor(std::string_view token, std::string marker = "<redacted>");

  // The redactor of failures, with "[redacted]". A token shorter than
  // kShortestTokenInFailures characters is left in them: it would match the
  // texts' own words and the gateway's ordinary ones (a token "t" in the
  // close reason "restart"), garbling every text while hiding nothing that
  // a guess would not find; a real token, a JWT, is far longer.
  static constexpr std::size_t kShortestTokenInFailures = 8;
  static TokenRedactor for_failures(std::string_view token);

  std::string apply(std::string line) const;
  // Every text and detail of the error that can carry the gateway's content
  // (PelorinError::redacted).
  PelorinError apply(PelorinError error) const;

 private:
  std::vector<std::string> forms_;  // longest first
  std::string marker_;
};

}  // namespace pelorin::client
