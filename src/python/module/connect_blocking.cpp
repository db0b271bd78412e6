#include "python/module/connect_blocking.hpp"

#include "core/runtime/runtime.hpp"
#include "python/bridge/blocking_call.hpp"
#include "python/module/connect.hpp"
#include "python/module/log_forwarder.hpp"
#include "python/objects/errors.hpp"

namespace pelorin::python {

// The same arguments, error texts and steps as connect(), without the
// options of reconnecting; no other bound than open_timeout's, which the
// connect itself keeps.
PyObject* connect_blocking(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    auto bound = bind_connect(args, nargs, kwnames, false);
    if (!bound) return nullptr;
    Connecting steps = connecting(std::move(*bound));
    // Forwarding starts before the wait, so that the connect's own lines
    // pass the level snapshot. Logging is no reason to fail a connect: a
    // failure to forward is reported as unraisable. Not once the
    // interpreter exits, when the connect fails anyway.
    if (!runtime::is_stopping() && (forward_logs() < 0 || observe_if_asked() < 0)) PyErr_WriteUnraisable(nullptr);
    return call_blocking(std::move(steps.open), std::move(steps.convert), std::nullopt);
  });
}

}  // namespace pelorin::python
