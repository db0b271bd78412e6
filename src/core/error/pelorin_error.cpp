/*
 * Converts client and connect failures into PelorinError, setting its kind and details from their
 * values. It also forms the display text from whichever variant the error holds.
 */
#include "core/error/pelorin_error.hpp"

#include <type_traits>
#include <utility>

namespace pelorin {

PelorinError PelorinError::from(const client::Error& error) {
  PelorinError converted(GenericError{error.display()});
  converted.cause_ = error.cause();
  converted.own_text_ = error.own_text();
  // The ending is checked first, so any request that failed because its connection had ended is
  // connection_closed, even a gateway error.
  if (const auto& ending = error.ending()) {
    converted.kind_ = ErrorKind::connection_closed;
    converted.close_code_ = ending->close_code;
    converted.request_sent_ = ending->sent;
  } else if (error.is<client::Error::GatewayError>()) {
    converted.kind_ = ErrorKind::gateway;
  } else if (error.is<client::Error::Decode>() || error.is<client::Error::Unknown>()) {
    // An answer that can't be decoded, or carried neither a result nor an
    // error; the connection goes on.
    converted.kind_ = ErrorKind::protocol;
  }
  // Without an ending, Close, Send, SenderShutdown and BinaryMessagesNotSupported keep kind other,
  // as set by the constructor.
  return converted;
}

PelorinError PelorinError::connect_failed(std::string text, ConnectFailure failure) {
  PelorinError error(CommunicationError{std::move(text)});
  // Every What has a case, so each connect failure gets one of three kinds. The failure itself is
  // kept whole for connect_failure().
  switch (failure.what) {
    case ConnectFailure::What::url: error.kind_ = ErrorKind::invalid_url; break;
    case ConnectFailure::What::timeout:
      error.kind_ = ErrorKind::open_timeout;
      // The module's own words and the caller's number.
      error.own_text_ = true;
      break;
    case ConnectFailure::What::tls:
    case ConnectFailure::What::io:
    case ConnectFailure::What::http_refused:
    case ConnectFailure::What::protocol: error.kind_ = ErrorKind::connect; break;
  }
  error.connect_failure_ = failure;
  return error;
}

std::string PelorinError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, CommunicationError>) {
          return "Communication error: " + v.text;
        } else if constexpr (std::is_same_v<V, GenericError>) {
          return v.text;
        } else {
          // Any further variant fails to compile here until it gets its own branch.
          static_assert(std::is_same_v<V, GraphQLErrors>);
          return "GraphQL errors: " + graphql::text_form(v.errors);
        }
      },
      v_);
}

}  // namespace pelorin
