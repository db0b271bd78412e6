#pragma once
// connect()'s keyword-only options, declared once: the binding of connect()
// and Pelorin._connect_blocking() loops over this table, their signatures
// are made from it, and the package reads it (_native._connect_options) for
// connect()'s docstring. The typed signatures of the package, its stub and
// the list in docs/async-api.md are checked against it
// (tests/python/test_connect_options.py).
// A new option is an entry here plus its use in client::ConnectOptions (or,
// for one of reconnecting, in the package's `async for`).

#include "python/capi/ref.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "core/client/connect_options.hpp"
#include "python/module/connect_option_checks.hpp"

namespace pelorin::python {

// Reads a given value of the option named `name` into the options; false,
// with TypeError or ValueError set, when it does not fit.
using ReadOption = bool (*)(const char* name, PyObject* value, client::ConnectOptions& options);

// Who reads an option. One of reconnecting tunes pelorin_remote.connect's
// `async for`, which reads it from the keywords it kept: the native connect
// checks it (so that a wrong value fails at the call) and keeps nothing of
// it; the blocking connect, which never reconnects, does not take it.
enum class OptionUse { connection, reconnecting };

struct ConnectOption {
  const char* name;
  // The annotation the package's signatures write.
  const char* type;
  // The default as Python writes it (None, True, False, an int or a float);
  // an option not given is read as this value.
  const char* default_value;
  ReadOption read;
  // Its entry in connect()'s docstring, after "name: "; each further line
  // is indented under the first.
  const char* doc;
  OptionUse use = OptionUse::connection;
};

using client::ConnectOptions;

// In signature order; the checks run in this order too.
inline constexpr ConnectOption kConnectOptions[] = {
    {"open_timeout", "float | None", "10.0", read_seconds_into<&ConnectOptions::open_timeout>,
     "seconds for the TCP connection and the TLS and WebSocket\n"
     "handshakes together (default 10; None: no limit)"},
    {"ping_interval", "float | None", "20.0", read_seconds_into<&ConnectOptions::ping_interval>,
     "seconds between keep-alive pings (default 20; None: no pings)"},
    {"ping_timeout", "float | None", "20.0", read_seconds_into<&ConnectOptions::ping_timeout>,
     "seconds to wait for a ping's pong before the connection\n"
     "ends (default 20; None: wait for ever)"},
    {"close_timeout", "float | None", "5.0", read_seconds_into<&ConnectOptions::close_timeout>,
     "seconds that close() (and leaving `async with`) waits for the\n"
     "gateway's close frame before it closes the socket (default 5; None: no\n"
     "limit)"},
    {"verify", "bool | str | os.PathLike[str]", "True", read_verify,
     "wss:// only: True checks the gateway's certificate against the\n"
     "system's CA store, a path (str or os.PathLike) against that PEM CA file,\n"
     "False not at all (unsafe); ws:// ignores it"},
    {"max_message_size", "int", "67108864", read_count_into<&ConnectOptions::max_message_size>,
     "the largest message the gateway may send, in bytes\n"
     "(default 64 MiB); a larger one ends the connection"},
    {"max_in_flight", "int", "1", read_count_into<&ConnectOptions::max_in_flight>,
     "how many calls may await their answers at once on the\n"
     "connection (default 1: each call's request is written once the call\n"
     "before it has ended); the requests are written in call order either\n"
     "way. More than 1 only for a gateway that takes concurrent requests on\n"
     "one connection, which then carries them out in an order of its own"},
    {"name", "str | None", "None", read_name,
     "what the connection's log records call it, in their text and\n"
     "their pelorin_name field (default None: the URL's host:port)"},
    {"reconnect_wait", "float", "1.0", check_wait,
     "`async for` only: the first step of the waits before connecting\n"
     "again, in seconds (default 1); each wait is drawn between half and all\n"
     "of its step, and each failed connect doubles the step, up to\n"
     "max_reconnect_wait",
     OptionUse::reconnecting},
    {"max_reconnect_wait", "float", "60.0", check_wait,
     "`async for` only: the largest step of those waits, in seconds\n"
     "(default 60)",
     OptionUse::reconnecting},
};

inline constexpr std::size_t kConnectOptionCount = std::size(kConnectOptions);

// Whether an entry point that reconnects (or not) takes the option.
constexpr bool taken_by(const ConnectOption& option, bool reconnects) {
  return reconnects || option.use == OptionUse::connection;
}

// Head, then ", name=default" for each option the entry point takes, then
// Tail: the docstring of a builtin whose signature ends in the options
// (CPython's "name(parameters)\n--\n\n" form), made at compile time.
template <const char* Head, const char* Tail, bool Reconnects>
consteval auto with_connect_options() {
  constexpr auto options_size = [] {
    std::size_t size = 0;
    for (const auto& option : kConnectOptions) {
      if (!taken_by(option, Reconnects)) continue;
      size += std::string_view(", =").size() + std::string_view(option.name).size() +
              std::string_view(option.default_value).size();
    }
    return size;
  }();
  constexpr std::string_view head(Head), tail(Tail);
  std::array<char, head.size() + options_size + tail.size() + 1> text{};
  auto out = text.begin();
  auto put = [&out](std::string_view part) {
    for (char c : part) *out++ = c;
  };
  put(head);
  for (const auto& option : kConnectOptions) {
    if (!taken_by(option, Reconnects)) continue;
    put(", ");
    put(option.name);
    put("=");
    put(option.default_value);
  }
  put(tail);
  return text;  // its last char stays '\0'
}

// A new reference to the option's default, as Python reads default_value.
// GIL held.
PyObject* default_of(const ConnectOption& option);

// _native._connect_options: a tuple of (name, type, default, doc), one per
// option, in the table's order. A new reference. GIL held.
PyObject* connect_option_tuple();

// _native._reconnect_options: the names of the options of reconnecting, in
// the table's order. A new reference. GIL held.
PyObject* reconnect_option_names();

}  // namespace pelorin::python
