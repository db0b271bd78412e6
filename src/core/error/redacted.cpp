// PelorinError::redacted: every text of an error that the gateway can have
// filled, passed through a redaction. The display text of GraphQL errors is
// made from their fields later, so those are redacted one by one, keys too.

#include <type_traits>
#include <utility>
#include <vector>

#include "core/error/pelorin_error.hpp"

namespace pelorin {
namespace {

using Redaction = PelorinError::Redaction;

void redact_value(graphql::Json& value, const Redaction& redact);

// The object's members in their order. Keys are fixed once in an object, so
// it is made anew only when a key changes; should two keys become one, the
// first stays.
void redact_object(graphql::JsonObject& object, const Redaction& redact) {
  std::vector<std::string> keys;
  keys.reserve(object.size());
  bool key_changed = false;
  for (auto& member : object) {
    redact_value(member.value(), redact);
    std::string key(member.key().data(), member.key().size());
    keys.push_back(redact(key));
    key_changed = key_changed || keys.back() != key;
  }
  if (!key_changed) return;
  graphql::JsonObject renamed(object.storage());
  renamed.reserve(object.size());
  std::size_t i = 0;
  for (auto& member : object) renamed.emplace(keys[i++], std::move(member.value()));
  object = std::move(renamed);
}

void redact_value(graphql::Json& value, const Redaction& redact) {
  if (auto* text = value.if_string()) {
    std::string original(text->data(), text->size());
    std::string redacted = redact(original);
    if (redacted != original) text->assign(redacted.data(), redacted.size());
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) redact_value(element, redact);
  } else if (auto* object = value.if_object()) {
    redact_object(*object, redact);
  }
}

void redact_error(graphql::GraphQLError& error, const Redaction& redact) {
  error.message = redact(std::move(error.message));
  if (error.path) {
    for (auto& segment : *error.path) {
      if (auto* key = std::get_if<graphql::PathSegment::Key>(&segment.v)) key->key = redact(std::move(key->key));
    }
  }
  if (error.extensions) redact_object(*error.extensions, redact);
}

}  // namespace

PelorinError PelorinError::redacted(const Redaction& redact) && {
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, GraphQLErrors>) {
          for (auto& error : v.errors) redact_error(error, redact);
        } else {
          static_assert(std::is_same_v<V, CommunicationError> || std::is_same_v<V, GenericError>,
                        "every variant's texts are redacted");
          if (!own_text_) v.text = redact(std::move(v.text));
        }
      },
      v_);
  if (cause_) cause_ = redact(std::move(*cause_));
  return std::move(*this);
}

}  // namespace pelorin
