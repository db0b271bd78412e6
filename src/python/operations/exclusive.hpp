#pragma once
// What every operation method of Pelorin does once its arguments are bound:
// hand the bridge a task that takes the facade's lock, runs one facade
// operation under it and yields the operation's outcome.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "python/bridge/bridge.hpp"
#include "python/objects/pelorin_type.hpp"

namespace pelorin::python::operations {

template <class T, class... Params>
using FacadeOperation =
    boost::asio::awaitable<Result<T, PelorinError>> (pelorin::Pelorin::*)(Params...);

// Frees a text's storage now rather than with the coroutine frame.
inline void drop_text(std::string& text) noexcept { std::string().swap(text); }

// The task: the lock is held from before the request is submitted until the
// core record has been made, so a connection has at most one request
// outstanding. A cancelled task gives up its place in the lock's queue, or
// releases the lock, as it unwinds.
template <class T, class... Params, class... Texts>
boost::asio::awaitable<Outcome<T>> run_exclusive(GuardedPelorin inner, sync::AsyncMutexPlace place,
                                                 FacadeOperation<T, Params...> operation,
                                                 Texts... texts) {
  // Mostly the lock is there already: no suspension, no frame.
  std::optional<sync::AsyncMutexGuard> lock = place.try_lock();
  if (!lock) lock.emplace(co_await std::move(place).lock());
  auto result = co_await (inner->value.*operation)(texts...);
  lock->unlock();
  // The facade may end here when the Python object has gone meanwhile;
  // the lock is already free then.
  inner.reset();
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
  // A share of its own for the task. The place in the lock's queue is
  // taken here, in the order of the calls: the tasks start on different
  // runtime threads and could otherwise reach the lock in any order. The
  // lock itself is waited for in the task.
  GuardedPelorin inner = pelorin_inner(self);
  sync::AsyncMutexPlace place = inner->mutex.reserve();
  // On the connection's strand: the request and its answer pass between the
  // task and the connection's loops without changing threads.
  std::optional<spawner::Strand> strand = inner->value.connection().strand();
  return spawn_awaitable(
      [inner = std::move(inner), place = std::move(place), operation,
       ... texts = std::move(texts)]() mutable {
        return run_exclusive<T>(std::move(inner), std::move(place), operation,
                                std::move(texts)...);
      },
      std::move(convert), std::move(strand));
}

}  // namespace pelorin::python::operations
