#pragma once
// A bound in seconds as connect()'s options and the blocking methods'
// timeouts take it. GIL held.

#include "python/capi/ref.hpp"

#include <optional>

namespace pelorin::python {

// A bound in seconds named `name`: an int or a float, finite and greater
// than 0, or None for no bound. False with TypeError or ValueError set
// otherwise.
bool read_seconds(const char* name, PyObject* value, std::optional<double>& out);

// The same without None: a wait that always ends. False with TypeError or
// ValueError set otherwise.
bool read_wait_seconds(const char* name, PyObject* value, double& out);

}  // namespace pelorin::python
