#include "core/client/auth_token.hpp"

namespace pelorin::client {

AuthToken::AuthToken(std::string_view token)
    : current_(std::make_shared<const std::string>(token)),
      log_redactor_(std::make_shared<TokenRedactor>(token)),
      failure_redactor_(TokenRedactor::for_failures(token)) {}

std::shared_ptr<const std::string> AuthToken::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void AuthToken::replace(std::string_view token) {
  // The redactors first: a request that carries the token may fail at once.
  log_redactor_->add(token);
  failure_redactor_.add(token);
  auto replacement = std::make_shared<const std::string>(token);
  std::lock_guard lock(mutex_);
  current_.swap(replacement);
  // The old token is freed after the lock, unless a request still holds it.
}

}  // namespace pelorin::client
