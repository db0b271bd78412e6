#pragma once
// The core library's one public error type.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error/client_error.hpp"
#include "core/graphql/response.hpp"

namespace pelorin {

struct CommunicationError { std::string text; };
struct GenericError { std::string text; };
struct GraphQLErrors { std::vector<graphql::GraphQLError> errors; };

class PelorinError {
 public:
  using Variant = std::variant<CommunicationError, GenericError, GraphQLErrors>;

  PelorinError(Variant v) : v_(std::move(v)) {}
  // A gateway client failure becomes a GenericError carrying its display
  // text, and its cause.
  static PelorinError from(const client::Error& error);

  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(v_); }

  // "Communication error: ...", the generic text, or "GraphQL errors: [...]".
  std::string display() const;

  // Why the connection had ended, when that made the operation fail.
  const std::optional<std::string>& cause() const noexcept { return cause_; }

  // The same error with `redact` applied to every text in it that can carry
  // the gateway's content: the text, the cause, and each GraphQL error's
  // message, path keys and extensions (keys and strings, at any depth).
  // Locations and indices are numbers and stay as they are.
  using Redaction = std::function<std::string(std::string)>;
  PelorinError redacted(const Redaction& redact) &&;

 private:
  Variant v_;
  std::optional<std::string> cause_;
};

}  // namespace pelorin
