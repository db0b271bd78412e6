#pragma once
// How connect()'s keyword-only options take a value: each check reads one
// value into client::ConnectOptions, with the texts its errors have. GIL
// held throughout.

#include "python/capi/ref.hpp"

#include <cstddef>
#include <optional>

#include "core/client/connect_options.hpp"
#include "python/objects/seconds_argument.hpp"

namespace pelorin::python {

// A count: an int greater than 0 (not a bool). One beyond what a size can
// hold is no limit in practice. False with TypeError or ValueError set
// otherwise.
bool read_count(const char* name, PyObject* value, std::size_t& out);

// verify=: True (the system's CA store), False (no verification) or the
// path of a PEM CA bundle, as a str or an os.PathLike of a str. False with
// TypeError or ValueError set otherwise.
bool read_verify(const char* name, PyObject* value, client::ConnectOptions& options);

// A wait of connect()'s `async for` (seconds, finite and greater than 0):
// the package's loop reads it from the keywords it kept, so the connection's
// options keep nothing of it; checked here so that a wrong one fails at the
// call. False with TypeError or ValueError set otherwise.
bool check_wait(const char* name, PyObject* value, client::ConnectOptions& options);
// name=: None, or a str that is not empty, which the connection's log
// records name it by. False with TypeError or ValueError set otherwise.
bool read_name(const char* name, PyObject* value, client::ConnectOptions& options);

// The checks above as the option table holds them: one field each.
template <std::optional<double> client::ConnectOptions::*Field>
bool read_seconds_into(const char* name, PyObject* value, client::ConnectOptions& options) {
  return read_seconds(name, value, options.*Field);
}

template <std::size_t client::ConnectOptions::*Field>
bool read_count_into(const char* name, PyObject* value, client::ConnectOptions& options) {
  return read_count(name, value, options.*Field);
}

}  // namespace pelorin::python
