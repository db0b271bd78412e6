#pragma once
// The core library's one public error type.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error/client_error.hpp"
#include "core/error/connect_failure.hpp"
#include "core/graphql/response.hpp"

namespace pelorin {

struct CommunicationError { std::string text; };
struct GenericError { std::string text; };
struct GraphQLErrors { std::vector<graphql::GraphQLError> errors; };

// What kind of failure an error is, for a program to act on: the text says
// the same to a person. `other` is any failure that fits none of the kinds.
enum class ErrorKind {
  other,
  connect,            // connect failed: refused, resolution, handshake answer, TLS
  invalid_url,        // connect: the URL can't be used
  open_timeout,       // connect: the open timeout expired
  connection_closed,  // a call failed because its connection had ended or was closed
  gateway,            // the gateway answered with an error text
  graphql,            // the answer carries GraphQL errors
  protocol,           // an answer that can't serve the call
};

class PelorinError {
 public:
  using Variant = std::variant<CommunicationError, GenericError, GraphQLErrors>;

  // GraphQLErrors are of kind graphql, anything else of kind other until
  // with_kind() says otherwise.
  PelorinError(Variant v)
      : v_(std::move(v)), kind_(is<GraphQLErrors>() ? ErrorKind::graphql : ErrorKind::other) {}
  // A gateway client failure becomes a GenericError carrying its display
  // text, its cause and its kind: a request that its connection's end
  // failed, the gateway's error text, or an answer that can't be decoded.
  static PelorinError from(const client::Error& error);
  // A failure to connect: "Communication error: " and `text`, of kind
  // invalid_url, open_timeout or connect by what failed, with its details.
  static PelorinError connect_failed(std::string text, ConnectFailure failure);

  PelorinError&& with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  // Marks the text as the module's own fixed words ("GraphQL response
  // contained no data"): redacted() leaves it as it is, having nothing from
  // outside to hide. The cause is redacted all the same.
  PelorinError&& with_own_text() && {
    own_text_ = true;
    return std::move(*this);
  }
  ErrorKind kind() const noexcept { return kind_; }

  // For kind connection_closed: the gateway's close code (when it sent a
  // close frame with one) and whether the request had been handed to the
  // socket write, so that the gateway may have acted on it.
  const std::optional<std::uint16_t>& close_code() const noexcept { return close_code_; }
  bool request_sent() const noexcept { return request_sent_; }

  // For kinds connect, invalid_url and open_timeout: what failed, with its
  // details (HTTP status, OS error number, whether the network failed it).
  const std::optional<ConnectFailure>& connect_failure() const noexcept { return connect_failure_; }

  // The GraphQL errors of kind graphql; null for any other.
  const std::vector<graphql::GraphQLError>* graphql_errors() const noexcept {
    const auto* errors = std::get_if<GraphQLErrors>(&v_);
    return errors ? &errors->errors : nullptr;
  }

  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(v_); }

  // "Communication error: ...", the generic text, or "GraphQL errors: [...]".
  std::string display() const;

  // Why the connection had ended, when that made the operation fail.
  const std::optional<std::string>& cause() const noexcept { return cause_; }

  // The same error with `redact` applied to every text in it that can carry
  // the gateway's content: the text (unless it is the module's own), the
  // cause, and each GraphQL error's
  // message, path keys and extensions (keys and strings, at any depth).
  // Locations and indices are numbers and stay as they are.
  using Redaction = std::function<std::string(std::string)>;
  PelorinError redacted(const Redaction& redact) &&;

 private:
  Variant v_;
  std::optional<std::string> cause_;
  ErrorKind kind_;
  std::optional<std::uint16_t> close_code_;
  bool request_sent_ = false;
  bool own_text_ = false;
  std::optional<ConnectFailure> connect_failure_;
};

}  // namespace pelorin
