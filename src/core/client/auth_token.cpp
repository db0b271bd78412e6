#include "core/client/auth_token.hpp"

#include "core/json/writer.hpp"

namespace pelorin::client {
namespace {

std::shared_ptr<const AuthToken::Current> current_of(std::string_view token) {
  AuthToken::Current current{std::string(token), {}};
  json::append_json_string(current.json, token);
  return std::make_shared<const AuthToken::Current>(std::move(current));
}

}  // namespace

AuthToken::AuthToken(std::string_view token)
    : current_(current_of(token)),
      log_redactor_(std::make_shared<TokenRedactor>(token)),
      failure_redactor_(TokenRedactor::for_failures(token)) {}

std::shared_ptr<const AuthToken::Current> AuthToken::current_with_json() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void AuthToken::replace(std::string_view token) {
  // The redactors first: a request that carries the token may fail at once.
  log_redactor_->add(token);
  failure_redactor_.add(token);
  auto replacement = current_of(token);
  std::lock_guard lock(mutex_);
  current_.swap(replacement);
  // The old token is freed after the lock, unless a request still holds it.
}

}  // namespace pelorin::client
