#pragma once
// What every operation method of Pelorin does once its arguments are bound:
// take the call's place in the order of the facade's calls, then hand the
// bridge a task that runs the facade operation at that place and yields its
// outcome.

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "python/bridge/bridge.hpp"
#include "python/objects/pelorin_type.hpp"

namespace pelorin::python::operations {

template <class T, class... Params>
using FacadeOperation = boost::asio::awaitable<Result<T, PelorinError>> (pelorin::Pelorin::*)(
    pelorin::Pelorin::OrderedCall, Params...);

// Frees a text's storage now rather than with the coroutine frame.
inline void drop_text(std::string& text) noexcept { std::string().swap(text); }

// The task. The facade's turn has ended when the operation yields, before
// the outcome is made of its record.
template <class T, class... Params, class... Texts>
boost::asio::awaitable<Outcome<T>> run_exclusive(GuardedPelorin facade, pelorin::Pelorin::OrderedCall call,
                                                 FacadeOperation<T, Params...> operation, Texts... texts) {
  auto result = co_await ((*facade).*operation)(std::move(call), texts...);
  // The facade may end here when the Python object has gone meanwhile.
  facade.reset();
  (drop_text(texts), ...);
  co_return outcome_of(std::move(result));
}

// The failure of every call on an object inherited through fork().
inline constexpr const char* kInheritedConnection =
    "the connection belongs to the process that opened it: this object was inherited through fork()";

// That failure: ConnectionClosed, the request never sent. The parent's
// runtime would never serve such a call, so it fails at once.
inline PendingException inherited_connection_failure() {
  PendingException failure = pelorin_error(kInheritedConnection);
  failure.details.kind = ErrorKind::connection_closed;  // never sent
  failure.exception_class = class_of_kind(ErrorKind::connection_closed);
  return failure;
}

// Takes the call's place in the order of the facade of `self` (a Pelorin it
// owns) and hands `start` the task that runs `operation` with the bound
// texts at that place, with the strand the task is to run on:
// start(task, strand), whose result it returns. The place is taken here, in
// the order of the calls; the task, a share of the facade of its own, runs
// where the place says. GIL held.
template <class Start, class T, class... Params, class... Texts>
PyObject* start_exclusive(PyObject* self, Start start, FacadeOperation<T, Params...> operation, Texts... texts) {
  GuardedPelorin facade = pelorin_inner(self);
  pelorin::Pelorin::OrderedCall call = facade->reserve();
  std::optional<spawner::Strand> strand = call.strand();
  return start(
      [facade = std::move(facade), call = std::move(call), operation, ... texts = std::move(texts)]() mutable {
        return run_exclusive<T>(std::move(facade), std::move(call), operation, std::move(texts)...);
      },
      std::move(strand));
}

// Starts `operation` with the bound texts on the facade of `self` (a
// Pelorin) and returns the awaitable; `convert` makes the Python result
// from the core record on the event loop's thread. GIL held.
template <class T, class... Params, class Convert, class... Texts>
PyObject* spawn_exclusive(PyObject* self, FacadeOperation<T, Params...> operation,
                          Convert convert, Texts... texts) {
  if (!pelorin_owns_connection(self)) {
    PendingException failure = inherited_connection_failure();
    return settled_future(nullptr, &failure);
  }
  auto spawn = [&convert](auto task, std::optional<spawner::Strand> strand) {
    return spawn_awaitable(std::move(task), std::move(convert), std::move(strand));
  };
  return start_exclusive(self, spawn, operation, std::move(texts)...);
}

}  // namespace pelorin::python::operations
