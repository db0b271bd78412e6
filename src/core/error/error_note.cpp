/*
 * Makes an error's note from its kind. GraphQL errors are read out, a closed connection's note
 * gives its cause, close code and whether the request left, and a connect failure's note says
 * where it tried.
 */
#include "core/error/error_note.hpp"

#include "core/error/close_code_name.hpp"
#include "core/graphql/readable_errors.hpp"

namespace pelorin {

namespace {

// "while connecting to host ::1, port 8080"; empty when the URL named
// no place to try.
std::string connect_note(const ConnectFailure& failure) {
  // Both host and port are needed to name a place.
  if (!failure.host || !failure.port) return {};
  return "while connecting to host " + *failure.host + ", port " + std::to_string(*failure.port);
}

}  // namespace

std::string connection_closed_note(const std::optional<std::string>& cause,
                                   std::optional<std::uint16_t> close_code, bool sent) {
  std::string note;
  if (cause) note = "the connection ended: " + *cause;
  if (close_code) {
    if (!note.empty()) note += ' ';
    note += "(close code " + std::to_string(*close_code) + ": ";
    note += close_code_name(*close_code);
    note += ')';
  }
  if (!note.empty()) note += "; ";
  // The note always ends with whether the request was sent. For example, cause "keep-alive
  // timeout", code 1006 and sent give "the connection ended: keep-alive timeout (close code 1006:
  // abnormal closure); the request had been sent, so the gateway may have acted on it".
  note += sent ? "the request had been sent, so the gateway may have acted on it"
               : "the request was never sent, so the gateway did not see it";
  return note;
}

std::string note_of(const PelorinError& error) {
  switch (error.kind()) {
    case ErrorKind::graphql:
      // An error given kind graphql by with_kind() without holding GraphQLErrors has no list, so
      // it gets no note.
      return error.graphql_errors() ? graphql::readable_text(*error.graphql_errors()) : std::string();
    case ErrorKind::connection_closed:
      return connection_closed_note(error.cause(), error.close_code(), error.request_sent());
    case ErrorKind::connect:
    case ErrorKind::invalid_url:
    case ErrorKind::open_timeout:
      return error.connect_failure() ? connect_note(*error.connect_failure()) : std::string();
    default:
      return {};
  }
}

}  // namespace pelorin
