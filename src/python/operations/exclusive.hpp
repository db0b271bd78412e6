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

// Starts `operation` with the bound texts on the facade of `self` (a
// Pelorin) and returns the awaitable; `convert` makes the Python result
// from the core record on the event loop's thread. GIL held.
// The failure of every call on an object inherited through fork().
inline constexpr const char* kInheritedConnection =
    "the connection belongs to the process that opened it: this object was inherited through fork()";

template <class T, class... Params, class Convert, class... Texts>
PyObject* spawn_exclusive(PyObject* self, FacadeOperation<T, Params...> operation,
                          Convert convert, Texts... texts) {
  // The parent's runtime would never serve this call: fail it at once.
  if (!pelorin_owns_connection(self)) {
    PendingException failure = pelorin_error(kInheritedConnection);
    failure.details.kind = ErrorKind::connection_closed;  // never sent
    failure.exception_class = class_of_kind(ErrorKind::connection_closed);
    return settled_future(nullptr, &failure);
  }
  // The place is taken here, in the order of the calls; the task, a share
  // of the facade of its own, runs where the place says.
  GuardedPelorin facade = pelorin_inner(self);
  pelorin::Pelorin::OrderedCall call = facade->reserve();
  std::optional<spawner::Strand> strand = call.strand();
  return spawn_awaitable(
      [facade = std::move(facade), call = std::move(call), operation,
       ... texts = std::move(texts)]() mutable {
        return run_exclusive<T>(std::move(facade), std::move(call), operation, std::move(texts)...);
      },
      std::move(convert), std::move(strand));
}

}  // namespace pelorin::python::operations
