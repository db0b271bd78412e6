#pragma once
// The module function connect(url, auth_token), and what its blocking form
// (connect_blocking.cpp) shares with it.

#include "python/capi/ref.hpp"

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/client/connect_options.hpp"
#include "python/bridge/call.hpp"
#include "python/objects/pelorin_type.hpp"

namespace pelorin::python {

// Its definition, for the module to create the function from.
extern PyMethodDef connect_def;

// connect()'s arguments, bound.
struct ConnectArguments {
  std::string url;
  std::string auth_token;
  client::ConnectOptions options;
};

// Binds connect()'s arguments, with its error texts, and the options of
// reconnecting only for an entry point that `reconnects` (else they are
// unexpected keywords); nothing, with TypeError or ValueError set, when they
// don't fit. GIL held.
std::optional<ConnectArguments> bind_connect(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                             bool reconnects);

// Opening the connection, as an operation of the bridge: runs on the runtime.
struct OpenConnection {
  std::string url;
  std::string auth_token;
  client::ConnectOptions options;
  boost::asio::awaitable<Outcome<GuardedPelorin>> operator()();
};

// The connected facade as a new Pelorin, on the caller's thread.
struct NewConnectedPelorin {
  std::string shown_url;
  PyObject* operator()(GuardedPelorin&& inner);
};

struct Connecting {
  OpenConnection open;
  NewConnectedPelorin convert;
};

// The two steps of connecting with `bound`.
Connecting connecting(ConnectArguments bound);

}  // namespace pelorin::python
