#pragma once
// The private blocking methods of Pelorin that pelorin_remote.sync wraps:
// each does what its public namesake does, but waits for the outcome on the
// calling thread (the GIL released, no event loop) and returns it or raises
// it. METH_FASTCALL, positional only, the last argument the timeout in
// seconds (an int or a float greater than 0, or None).

#include "python/capi/ref.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "python/objects/errors.hpp"
#include "python/objects/seconds_argument.hpp"

namespace pelorin::python::operations {

// The texts, then the timeout, all positional and all required.
template <std::size_t N>
struct BlockingArguments {
  std::array<std::string, N> texts;
  std::optional<double> timeout;
};

// Binds them; nothing, with TypeError or ValueError set, when they don't fit.
template <std::size_t N>
std::optional<BlockingArguments<N>> bind_blocking(const Signature<N>& signature, PyObject* const* args,
                                                  Py_ssize_t nargs) {
  if (nargs != static_cast<Py_ssize_t>(N + 1)) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", signature.name, N + 1,
                 nargs, nargs == 1 ? "was" : "were");
    return std::nullopt;
  }
  auto texts = bind_texts(signature, args, static_cast<Py_ssize_t>(N), nullptr);
  if (!texts) return std::nullopt;
  BlockingArguments<N> bound{std::move(*texts), std::nullopt};
  if (!read_seconds("timeout", args[N], bound.timeout)) return std::nullopt;
  return bound;
}

// close(), waited for; the operations' blocking forms are made from the
// catalogue (catalogue_methods.hpp).
PyObject* close_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

PyDoc_STRVAR(close_blocking_doc,
             "_close_blocking($self, timeout, /)\n--\n\n"
             "close(), waited for: returns None once closed.");

}  // namespace pelorin::python::operations
