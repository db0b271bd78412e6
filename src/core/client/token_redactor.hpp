#pragma once
// Keeps the authentication tokens out of log lines and failures: every form
// in which a token can appear in a text (as given, JSON-escaped inside a
// request, and quoted for a diagnostic form, or both) is replaced by a
// marker: "<redacted>" in log lines, "[redacted]" in failures. It is applied
// to what can carry outside content (the gateway's texts and details, a
// message's JSON), never to the module's own fixed words.
//
// A redactor starts with one token and learns the later ones (add) while
// other threads apply it: a connection's token can be replaced, and a text
// that shows an earlier one, such as the gateway's answer to a request that
// carried it, still hides it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/pelorin_error.hpp"

namespace pelorin::client {

class TokenRedactor {
 public:
  explicit TokenRedactor(std::string_view token, std::string marker = "<redacted>");
  TokenRedactor(const TokenRedactor&) = delete;
  TokenRedactor& operator=(const TokenRedactor&) = delete;

  // A token shorter than kShortestToken characters is left as it is: it
  // would match the gateway's ordinary words (a token "t" in the close
  // reason "restart"), garbling every text while hiding nothing that a
  // guess would not find; a real token, a JWT, is far longer.
  static constexpr std::size_t kShortestToken = 8;

  // The redactor of failures, with "[redacted]".
  static TokenRedactor for_failures(std::string_view token);

  // How many tokens a redactor hides at most: the latest and those before
  // it; the oldest goes first. A token is replaced when it nears its
  // expiry, so these cover hours, far longer than any request that carried
  // the oldest of them can still be answered; the bound keeps a program that
  // renews its token for months from growing the redaction of every line.
  static constexpr std::size_t kTokensKept = 32;

  // From now on also hides `token`. A token it hides already becomes the
  // latest again. Safe while other threads apply the redactor.
  void add(std::string_view token);

  std::string apply(std::string line) const;
  // Every text and detail of the error that can carry the gateway's content
  // (PelorinError::redacted).
  PelorinError apply(PelorinError error) const;

 private:
  using Forms = std::vector<std::string>;  // longest first
  std::shared_ptr<const Forms> forms() const;
  static std::string apply(const Forms& forms, const std::string& marker, std::string line);

  const std::string marker_;
  mutable std::mutex mutex_;
  // Oldest first; at most kTokensKept. A vector: libstdc++'s deque takes
  // 512 bytes when made, and every connection has two redactors.
  std::vector<std::string> tokens_;
  // Made anew from tokens_ on each add, so that apply holds the lock only
  // to take its share.
  std::shared_ptr<const Forms> forms_;
};

}  // namespace pelorin::client
