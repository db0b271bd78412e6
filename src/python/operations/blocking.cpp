// The blocking forms of Pelorin's methods: the same place in the order of
// the connection's calls, the same operation and conversion as the
// awaitable ones, waited for by the calling thread.

#include "python/operations/blocking.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "python/bridge/blocking_call.hpp"
#include "python/capi/compat.hpp"
#include "python/objects/errors.hpp"
#include "python/objects/seconds_argument.hpp"
#include "python/operations/close_connection.hpp"
#include "python/operations/exclusive.hpp"
#include "python/operations/results.hpp"

namespace pelorin::python::operations {
namespace {

constexpr Signature query_system_info_signature("Pelorin._query_system_info_blocking()");
constexpr Signature start_script_signature("Pelorin._start_script_blocking()", "script_path");
constexpr Signature stop_script_signature("Pelorin._stop_script_blocking()", "script_path");
constexpr Signature play_sequence_signature("Pelorin._play_sequence_blocking()", "project_path");
constexpr Signature close_signature("Pelorin._close_blocking()");

// The texts, then the timeout, all positional and all required.
template <std::size_t N>
struct BlockingArguments {
  std::array<std::string, N> texts;
  std::optional<double> timeout;
};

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

// spawn_exclusive(), waited for.
template <class T, class... Params, class Convert, class... Texts>
PyObject* call_exclusive(PyObject* self, const std::optional<double>& timeout,
                         FacadeBegin<T, Params...> operation, Convert convert, Texts... texts) {
  if (!pelorin_owns_connection(self)) {
    restore_error(exception_instance(inherited_connection_failure()));
    return nullptr;
  }
  return call_blocking(exclusive_task(self, operation, std::move(texts)...), std::move(convert), timeout);
}

}  // namespace

PyObject* query_system_info_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guard_entry([&]() -> PyObject* {
    auto bound = bind_blocking(query_system_info_signature, args, nargs);
    if (!bound) return nullptr;
    return call_exclusive(self, bound->timeout, &pelorin::Pelorin::initiate_query_basic_system_info, new_system_info);
  });
}

PyObject* start_script_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guard_entry([&]() -> PyObject* {
    auto bound = bind_blocking(start_script_signature, args, nargs);
    if (!bound) return nullptr;
    return call_exclusive(self, bound->timeout, &pelorin::Pelorin::initiate_start_script, new_script,
                          std::move(bound->texts[0]));
  });
}

PyObject* stop_script_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guard_entry([&]() -> PyObject* {
    auto bound = bind_blocking(stop_script_signature, args, nargs);
    if (!bound) return nullptr;
    return call_exclusive(self, bound->timeout, &pelorin::Pelorin::initiate_stop_script, new_script,
                          std::move(bound->texts[0]));
  });
}

PyObject* play_sequence_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guard_entry([&]() -> PyObject* {
    auto bound = bind_blocking(play_sequence_signature, args, nargs);
    if (!bound) return nullptr;
    return call_exclusive(self, bound->timeout, &pelorin::Pelorin::initiate_play_sequence, new_playing_sequence,
                          std::move(bound->texts[0]));
  });
}

// As close(): no turn on the facade's lock, and an inherited connection is
// the parent's to close.
PyObject* close_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guard_entry([&]() -> PyObject* {
    auto bound = bind_blocking(close_signature, args, nargs);
    if (!bound) return nullptr;
    pelorin_note_close(self);
    if (!pelorin_owns_connection(self)) Py_RETURN_NONE;
    return call_blocking(closing_of(pelorin_connection(self)), closed_result, bound->timeout);
  });
}

}  // namespace pelorin::python::operations
