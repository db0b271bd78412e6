#pragma once
// The kinds of PelorinError as subclasses a program can catch one by one
// (ConnectError, ConnectionClosed, GraphQLError, ...), and the attributes
// each carries. A runtime thread describes a failure without the GIL
// (ErrorDetails); its exception and attributes are made when it is
// delivered.

#include "python/capi/ref.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/pelorin_error.hpp"

namespace pelorin::python {

// What an exception of a kind carries beyond its text and cause.
struct ErrorDetails {
  ErrorKind kind = ErrorKind::other;
  std::optional<std::uint16_t> close_code;  // connection_closed
  bool sent = false;                        // connection_closed
  ConnectFailure connect;                   // connect, invalid_url, open_timeout
  std::string graphql_errors;               // graphql: the errors as a JSON array
  std::string note;                         // what a person reads under the text; empty for none
};

// The class of each kind (PelorinError for `other`); borrowed, or null with
// the Python error set. Made once per process, on first use.
using ExceptionClass = PyObject* (*)();
ExceptionClass class_of_kind(ErrorKind kind) noexcept;

// Makes every kind's class and adds each to the module and its __all__
// through `add` (name, class); 0, or -1 with the Python error set.
int add_kind_classes(PyObject* module, int (*add)(PyObject*, const char*, PyObject*));

// The details of a core error. No GIL needed.
ErrorDetails details_of(const PelorinError& error);

// Sets the kind's attributes on `exception`, an instance of its class made
// with `message` (and `cause`, the text of its __cause__): ConnectError's
// (and so InvalidURL's and OpenTimeout's) status, errno, network_failure,
// host and port,
// ConnectionClosed's reason, code and sent, GatewayError's message and
// GraphQLError's errors. 0, or -1 with the Python error set. GIL held.
int set_kind_attributes(PyObject* exception, const ErrorDetails& details, const std::string& message,
                        const std::optional<std::string>& cause);

// Gives `exception` the details' note, if any, as its __notes__ (which
// tracebacks show from 3.11 on; the attribute is there on every version).
// 0, or -1 with the Python error set. GIL held.
int set_note(PyObject* exception, const ErrorDetails& details);

}  // namespace pelorin::python
