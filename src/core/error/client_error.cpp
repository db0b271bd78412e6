/*
 * Builds the two texts of a gateway client error by visiting its variant. names_of gives each
 * variant that carries a text its name and display prefix at compile time, and display() and
 * diagnostic() put these before the variant's text.
 */
#include "core/error/client_error.hpp"

#include <string_view>
#include <type_traits>

#include "core/json/quoted.hpp"

namespace pelorin::client {
namespace {

// This depends on its parameter, so the static_assert below fires only for a variant that reaches
// the last branch.
template <class>
inline constexpr bool kAlwaysFalse = false;

struct Names {
  std::string_view variant;
  std::string_view prefix;  // of the display text
};

template <class V>
constexpr Names names_of() {
  if constexpr (std::is_same_v<V, Error::Unknown>) return {"Unknown", "unknown: "};
  else if constexpr (std::is_same_v<V, Error::Close>) return {"Close", "got close frame, reason: "};
  else if constexpr (std::is_same_v<V, Error::Decode>) return {"Decode", "message decode error, reason: "};
  else if constexpr (std::is_same_v<V, Error::Send>) return {"Send", "message sending error, reason: "};
  else if constexpr (std::is_same_v<V, Error::SenderShutdown>) return {"SenderShutdown", "sender shutdown error, reason: "};
  else if constexpr (std::is_same_v<V, Error::GatewayError>) return {"GatewayError", ""};
  else static_assert(kAlwaysFalse<V>, "every variant with a text is named here");
}

}  // namespace

std::string Error::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // BinaryMessagesNotSupported has no text and no entry in names_of, so it is handled first.
        if constexpr (std::is_same_v<V, BinaryMessagesNotSupported>) {
          return "binary messages not yet supported";
        } else {
          std::string text(names_of<V>().prefix);
          // For example, Close with the text "bye" displays as "got close frame, reason: bye".
          text += v.text;
          return text;
        }
      },
      v_);
}

std::string Error::diagnostic() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, BinaryMessagesNotSupported>) {
          return "BinaryMessagesNotSupported";
        } else {
          std::string text(names_of<V>().variant);
          text += '(';
          json::append_quoted(text, v.text);
          text += ')';
          return text;
        }
      },
      v_);
}

}  // namespace pelorin::client
