#include "core/client/token_redactor.hpp"

#include <algorithm>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "core/json/quoted.hpp"

namespace pelorin::client {

namespace {
// The text between the quotes of a quoted form.
std::string unquote(std::string quoted) {
  if (quoted.size() >= 2) return quoted.substr(1, quoted.size() - 2);
  return quoted;
}
}  // namespace

TokenRedactor::TokenRedactor(std::string_view token, std::string marker) : marker_(std::move(marker)) {
  if (token.empty()) return;
  std::string json = unquote(boost::json::serialize(boost::json::string(token)));
  for (std::string form : {std::string(token), json, unquote(pelorin::json::quoted(token)), unquote(pelorin::json::quoted(json))}) {
    if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(std::move(form));
  }
  std::sort(forms_.begin(), forms_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

TokenRedactor TokenRedactor::for_failures(std::string_view token) {
  if (token.size() < kShortestTokenInFailures) token = {};
  return TokenRedactor(token, "[redacted]");
}

std::string TokenRedactor::apply(std::string line) const {
  for (const auto& form : forms_) {
    for (auto at = line.find(form); at != std::string::npos; at = line.find(form, at + marker_.size())) {
      line.replace(at, form.size(), marker_);
    }
  }
  return line;
}

PelorinError TokenRedactor::apply(PelorinError error) const {
  if (forms_.empty()) return error;
  return std::move(error).redacted([this](std::string text) { return apply(std::move(text)); });
}

}  // namespace pelorin::client
