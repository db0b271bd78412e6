/*
 * Builds one exception subclass per ErrorKind on first use and caches each in the module state's
 * kind_classes array, indexed by the kind. Bases are made before the classes derived from them,
 * through recursion over the KindClass table. class_of_kind hands out a function rather than a
 * class, so nothing is made until a caller invokes it. details_of copies a core error into an
 * ErrorDetails without the GIL, carrying the GraphQL errors as JSON text. Later, with the GIL
 * held, set_kind_attributes and set_note turn those details into attributes on the exception
 * instance.
 */
#include "python/objects/error_kinds.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <variant>

#include <boost/json.hpp>

#include "core/error/error_note.hpp"
#include "core/json/reader.hpp"
#include "python/objects/errors.hpp"
#include "python/state/module_state.hpp"

namespace pelorin::python {

namespace {

PyDoc_STRVAR(connect_error_doc,
             "connect() failed: the connection was refused, the name did not resolve, the\n"
             "server's answer to the handshake was not a gateway's, or TLS failed. status:\n"
             "the HTTP status of a refused handshake, or None; errno: the OS error number\n"
             "of an IO failure, or None; network_failure: True when the network failed it\n"
             "(the name did not resolve, TCP did not connect, the connection was reset or\n"
             "closed during a handshake), which may pass on a later attempt; host, port:\n"
             "where it tried to connect (the URL's host, and its port or the scheme's), or\n"
             "None when the URL named no place that can be used.");
PyDoc_STRVAR(invalid_url_doc,
             "connect() failed because the URL can't be used (scheme, host, port or\n"
             "syntax); nothing was resolved or connected.");
PyDoc_STRVAR(open_timeout_doc, "connect() failed because the open timeout expired.");
PyDoc_STRVAR(connection_closed_doc,
             "A call failed because its connection had ended or was closed. reason: why\n"
             "(the text of __cause__), or None; code: the gateway's close code, or None;\n"
             "sent: True when the request had been written to the connection, so the\n"
             "gateway may have acted on it, False when it never left.");
PyDoc_STRVAR(gateway_error_doc, "The gateway refused the call with an error text: message.");
PyDoc_STRVAR(graphql_error_doc,
             "The system's answer carries GraphQL errors: errors, a tuple of dicts with\n"
             "message, locations, path and extensions, each None where absent.");
PyDoc_STRVAR(protocol_error_doc,
             "The answer can't serve the call: no data, no script object, or a result\n"
             "that can't be decoded.");

// One row per kind. make_kind_class builds the class with bases (first_base's class, then
// second_base if any), so InvalidURL derives from both ConnectError and ValueError.
struct KindClass {
  ErrorKind kind;
  // PyErr_NewException needs a dotted "module.Class" name; the part before the last dot becomes
  // the class's __module__.
  const char* name;         // qualified, as PyErr_NewException takes it
  const char* attribute;    // in the module
  // `other` resolves to PelorinError through the first branch of make_kind_class, which ends the
  // recursion.
  ErrorKind first_base;     // a kind; `other` is PelorinError
  PyObject* second_base;    // null for none
  const char* doc;
};

// In the order of __all__; a base comes before the classes derived from it.
std::array<KindClass, 7> kind_classes() {
  // Returned by value, so each lookup walks a fresh copy. The row order is the order in which
  // add_kind_classes adds the classes to the module.
  return {{
      {ErrorKind::connect, "pelorin_remote.ConnectError", "ConnectError", ErrorKind::other,
       PyExc_ConnectionError, connect_error_doc},
      {ErrorKind::invalid_url, "pelorin_remote.InvalidURL", "InvalidURL", ErrorKind::connect, PyExc_ValueError,
       invalid_url_doc},
      {ErrorKind::open_timeout, "pelorin_remote.OpenTimeout", "OpenTimeout", ErrorKind::connect,
       PyExc_TimeoutError, open_timeout_doc},
      {ErrorKind::connection_closed, "pelorin_remote.ConnectionClosed", "ConnectionClosed", ErrorKind::other,
       PyExc_ConnectionError, connection_closed_doc},
      {ErrorKind::gateway, "pelorin_remote.GatewayError", "GatewayError", ErrorKind::other, nullptr,
       gateway_error_doc},
      {ErrorKind::graphql, "pelorin_remote.GraphQLError", "GraphQLError", ErrorKind::other, nullptr,
       graphql_error_doc},
      {ErrorKind::protocol, "pelorin_remote.ProtocolError", "ProtocolError", ErrorKind::other, nullptr,
       protocol_error_doc},
  }};
}

// Indexes the state's array by the enum's numeric value, so the array needs an entry for every
// kind that reaches here.
PyObject*& slot_of(ErrorKind kind) noexcept {
  return state().kind_classes[static_cast<std::size_t>(kind)];
}

// Trace for invalid_url: its slot is empty, so it finds the row and recurses on connect, which
// recurses on other and gets PelorinError. ConnectError is made with bases (PelorinError,
// ConnectionError), then InvalidURL with bases (ConnectError, ValueError). Each result is cached,
// so later calls return at the slot check.
PyObject* make_kind_class(ErrorKind kind) {
  if (kind == ErrorKind::other) return pelorin_error_class();
  PyObject*& slot = slot_of(kind);
  if (slot) return slot;
  for (const KindClass& entry : kind_classes()) {
    if (entry.kind != kind) continue;
    PyObject* first = make_kind_class(entry.first_base);
    if (!first) return nullptr;
    // PyTuple_Pack adds its own references, so `first` and `second_base` stay owned by their
    // holders.
    Ref bases = Ref::steal(entry.second_base ? PyTuple_Pack(2, first, entry.second_base) : PyTuple_Pack(1, first));
    if (!bases) return nullptr;
    // On failure the slot is left null with the error set, so a later call tries again.
    slot = PyErr_NewExceptionWithDoc(entry.name, entry.doc, bases.get(), nullptr);
    return slot;
  }
  // Reached only for a kind that has no row in the table.
  PyErr_SetString(PyExc_SystemError, "an error kind without a class");
  return nullptr;
}

// A template so that each kind gets its own argument-less function, whose address fits
// ExceptionClass.
template <ErrorKind Kind>
PyObject* kind_class() {
  return make_kind_class(Kind);
}

// The texts come from the network: never fail on bad UTF-8.
Ref text_object(const std::string& text) {
  // "replace" substitutes U+FFFD for invalid bytes instead of raising UnicodeDecodeError.
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref none() noexcept { return Ref::borrow(Py_None); }

// Takes ownership of `value`. A null value means that making it already failed with the error set,
// so it returns -1 without touching the attribute.
int set(PyObject* exception, const char* name, Ref value) {
  if (!value) return -1;
  return PyObject_SetAttrString(exception, name, value.get());
}

// One GraphQL error as JSON, with every field present (null where absent).
boost::json::object json_of(const graphql::GraphQLError& error) {
  boost::json::object entry;
  entry["message"] = error.message;
  // operator[] inserts a JSON null and returns a reference to it. The reference is overwritten
  // only when the field is present, so an absent field decodes to None.
  boost::json::value& locations = entry["locations"];
  if (error.locations) {
    boost::json::array list;
    for (const auto& location : *error.locations) {
      boost::json::object point;
      point["line"] = location.line;
      point["column"] = location.column;
      list.emplace_back(std::move(point));
    }
    locations = std::move(list);
  }
  boost::json::value& path = entry["path"];
  if (error.path) {
    boost::json::array list;
    for (const auto& segment : *error.path) {
      // A segment is either a key (a string) or an index (a number), and the order is kept.
      if (const auto* key = std::get_if<graphql::PathSegment::Key>(&segment.v)) list.emplace_back(key->key);
      else list.emplace_back(std::get<graphql::PathSegment::Index>(segment.v).index);
    }
    path = std::move(list);
  }
  boost::json::value& extensions = entry["extensions"];
  if (error.extensions) extensions = json::plain_copy(*error.extensions);
  return entry;
}

// tuple(json.loads(text)).
Ref graphql_errors_object(const std::string& text) {
  // Decoding with Python's json module yields plain dicts, lists and ints. The import comes from
  // sys.modules after the first time.
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return {};
  Ref decoded = text_object(text);
  if (!decoded) return {};
  Ref list = Ref::steal(PyObject_CallMethod(json.get(), "loads", "O", decoded.get()));
  if (!list) return {};
  return Ref::steal(PySequence_Tuple(list.get()));
}

}  // namespace

// Returns a function pointer, not a class, so the class is made only when the caller invokes it
// with the GIL held.
ExceptionClass class_of_kind(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::connect: return kind_class<ErrorKind::connect>;
    case ErrorKind::invalid_url: return kind_class<ErrorKind::invalid_url>;
    case ErrorKind::open_timeout: return kind_class<ErrorKind::open_timeout>;
    case ErrorKind::connection_closed: return kind_class<ErrorKind::connection_closed>;
    case ErrorKind::gateway: return kind_class<ErrorKind::gateway>;
    case ErrorKind::graphql: return kind_class<ErrorKind::graphql>;
    case ErrorKind::protocol: return kind_class<ErrorKind::protocol>;
    // `other` breaks out of the switch to the PelorinError class below.
    case ErrorKind::other: break;
  }
  return pelorin_error_class;
}

// Calls `add` once per row, in table order, and stops at the first failure.
int add_kind_classes(PyObject* module, int (*add)(PyObject*, const char*, PyObject*)) {
  for (const KindClass& entry : kind_classes()) {
    if (add(module, entry.attribute, make_kind_class(entry.kind)) < 0) return -1;
  }
  return 0;
}

// Reads only C++ state, so it can run on a runtime thread. The GraphQL errors are serialized here
// and decoded only when the exception is made.
ErrorDetails details_of(const PelorinError& error) {
  ErrorDetails details;
  details.kind = error.kind();
  details.close_code = error.close_code();
  details.sent = error.request_sent();
  // Left default-constructed when the error carries no connect failure.
  if (const auto& failure = error.connect_failure()) details.connect = *failure;
  if (const auto* errors = error.graphql_errors()) {
    boost::json::array list;
    for (const auto& entry : *errors) list.emplace_back(json_of(entry));
    details.graphql_errors = boost::json::serialize(list);
  }
  details.note = note_of(error);
  return details;
}

int set_kind_attributes(PyObject* exception, const ErrorDetails& details, const std::string& message,
                        const std::optional<std::string>& cause) {
  // Only the kinds listed here get attributes; protocol and other return 0 untouched.
  switch (details.kind) {
    case ErrorKind::connect:
    case ErrorKind::invalid_url:
    case ErrorKind::open_timeout: {
      const ConnectFailure& failure = details.connect;
      // Each value is either a new int or None; set() consumes the Ref, and a failed
      // PyLong_FromLong surfaces as -1.
      Ref status = failure.http_status ? Ref::steal(PyLong_FromLong(*failure.http_status)) : none();
      if (set(exception, "status", std::move(status)) < 0) return -1;
      // OSError's own attribute, which pickling carries in the state (errors.cpp).
      Ref os_errno = failure.os_errno ? Ref::steal(PyLong_FromLong(*failure.os_errno)) : none();
      if (set(exception, "errno", std::move(os_errno)) < 0) return -1;
      if (set(exception, "network_failure", Ref::borrow(failure.network ? Py_True : Py_False)) < 0) return -1;
      if (set(exception, "host", failure.host ? text_object(*failure.host) : none()) < 0) return -1;
      return set(exception, "port", failure.port ? Ref::steal(PyLong_FromLong(*failure.port)) : none());
    }
    case ErrorKind::connection_closed:
      // The reason comes from the cause's text passed in, not from the details.
      if (set(exception, "reason", cause ? text_object(*cause) : none()) < 0) return -1;
      if (set(exception, "code", details.close_code ? Ref::steal(PyLong_FromLong(*details.close_code)) : none()) < 0) {
        return -1;
      }
      return set(exception, "sent", Ref::borrow(details.sent ? Py_True : Py_False));
    case ErrorKind::gateway:
      return set(exception, "message", text_object(message));
    case ErrorKind::graphql:
      // Decodes the JSON text from details_of back into a tuple of dicts.
      return set(exception, "errors", graphql_errors_object(details.graphql_errors));
    default:
      return 0;
  }
}

int set_note(PyObject* exception, const ErrorDetails& details) {
  // An empty note means there is none, so no __notes__ attribute is set.
  if (details.note.empty()) return 0;
  Ref note = text_object(details.note);
  if (!note) return -1;
  // A list, as add_note() (3.11+) would make it.
  Ref notes = Ref::steal(PyList_New(1));
  if (!notes) return -1;
  // PyList_SET_ITEM steals the reference, hence release(); the fresh list's only slot was empty.
  PyList_SET_ITEM(notes.get(), 0, note.release());
  return set(exception, "__notes__", std::move(notes));
}

}  // namespace pelorin::python
