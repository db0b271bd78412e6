#pragma once
// AuthToken: the token that a client's requests carry, replaceable from any
// thread while requests are made on the connection's strand, and the
// redactors that keep every token it has carried out of the connection's
// log lines and the client's failures.
//
// A request made after replace() returned carries the new token; one made
// meanwhile carries either. Both redactors know the new token before any
// request carries it, so that no answer can show it unredacted.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/client/token_redactor.hpp"

namespace pelorin::client {

class AuthToken {
 public:
  explicit AuthToken(std::string_view token);
  AuthToken(const AuthToken&) = delete;
  AuthToken& operator=(const AuthToken&) = delete;

  // The token for the next request, and the same as a JSON string (quotes
  // included), escaped once per token rather than once per request.
  struct Current {
    std::string text;
    std::string json;
  };
  // It stays valid while the share is held.
  std::shared_ptr<const Current> current_with_json() const;
  void replace(std::string_view token);

  // "<redacted>", for the connection's loops.
  std::shared_ptr<const TokenRedactor> log_redactor() const { return log_redactor_; }
  // "[redacted]", for the failures (TokenRedactor::for_failures).
  const TokenRedactor& failure_redactor() const { return failure_redactor_; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Current> current_;
  const std::shared_ptr<TokenRedactor> log_redactor_;
  TokenRedactor failure_redactor_;
};

}  // namespace pelorin::client
