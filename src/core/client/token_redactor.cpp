/*
 * Replaces each known token's forms in a text by the marker. add() keeps the tokens and, under the
 * mutex, builds a new immutable list of their forms. Each apply takes a share of the current list
 * under that lock and replaces without it, so a concurrent add never changes a list that is in
 * use.
 */
#include "core/client/token_redactor.hpp"

#include <algorithm>
#include <utility>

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

// Every form of each token, without repeats, longest first: a form that
// contains another is replaced whole.
std::vector<std::string> forms_of(const std::vector<std::string>& tokens) {
  std::vector<std::string> forms;
  for (const auto& token : tokens) {
    std::string json = unquote(boost::json::serialize(boost::json::string(token)));
    for (std::string form : {token, json, unquote(pelorin::json::quoted(token)), unquote(pelorin::json::quoted(json))}) {
      // Forms can coincide, as when a token has nothing to escape, so each form is kept only once.
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    }
  }
  // The sort is stable, so forms of equal length keep the order in which they first appeared.
  std::stable_sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return forms;
}
}  // namespace

TokenRedactor::TokenRedactor(std::string_view token, std::string marker)
    : marker_(std::move(marker)), forms_(std::make_shared<const Forms>()) {
  add(token);
}

TokenRedactor TokenRedactor::for_failures(std::string_view token) { return TokenRedactor(token, "[redacted]"); }

void TokenRedactor::add(std::string_view token) {
  if (token.size() < kShortestToken) return;
  std::lock_guard lock(mutex_);
  auto known = std::find(tokens_.begin(), tokens_.end(), token);
  if (known != tokens_.end()) tokens_.erase(known);
  tokens_.emplace_back(token);
  if (tokens_.size() > kTokensKept) tokens_.erase(tokens_.begin());
  // A new list is built instead of editing the old one, so threads still holding the old share
  // keep a consistent list.
  forms_ = std::make_shared<const Forms>(forms_of(tokens_));
}

std::shared_ptr<const TokenRedactor::Forms> TokenRedactor::forms() const {
  std::lock_guard lock(mutex_);
  return forms_;
}

std::string TokenRedactor::apply(const Forms& forms, const std::string& marker, std::string line) {
  for (const auto& form : forms) {
    // The search resumes past the marker just written, so a form is never matched inside it. For
    // example, a form found at 2 and replaced by "<redacted>" resumes the search at 12.
    for (auto at = line.find(form); at != std::string::npos; at = line.find(form, at + marker.size())) {
      line.replace(at, form.size(), marker);
    }
  }
  return line;
}

std::string TokenRedactor::apply(std::string line) const { return apply(*forms(), marker_, std::move(line)); }

PelorinError TokenRedactor::apply(PelorinError error) const {
  auto forms = this->forms();
  // With no forms, the error is returned untouched. Otherwise every text in it is redacted with
  // this one snapshot, even if add() runs meanwhile.
  if (forms->empty()) return error;
  return std::move(error).redacted(
      [&forms, this](std::string text) { return apply(*forms, marker_, std::move(text)); });
}

}  // namespace pelorin::client
