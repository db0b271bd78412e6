#pragma once
// What every operation method of Pelorin does once its arguments are bound:
// take the call's place in the order of the facade's calls, then hand the
// bridge a task that runs the facade operation at that place and yields its
// outcome. The bridge begins it on a runtime thread, where it mostly runs
// without a coroutine (operations::start_operation).

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "python/bridge/bridge.hpp"
#include "python/objects/pelorin_type.hpp"

namespace pelorin::python::operations {

template <class T, class... Params>
using FacadeBegin = void (pelorin::Pelorin::*)(pelorin::Pelorin::OrderedCall, pelorin::Pelorin::Handler<T>,
                                               Params...);

// The task, as the bridge begins it (BegunOperation): begin() begins the
// facade operation at the call's place with the bound texts (the request
// takes copies of them), and finish() makes the outcome of its result. It
// holds its share of the facade until then: the turn has ended when the
// operation completes, and the facade may end in finish() when the Python
// object has gone meanwhile.
template <class T, class Params, class... Texts>
class ExclusiveBegin;
template <class T, class... Params, class... Texts>
class ExclusiveBegin<T, void(Params...), Texts...> {
 public:
  using value_type = Result<T, PelorinError>;

  ExclusiveBegin(GuardedPelorin facade, pelorin::Pelorin::OrderedCall call, FacadeBegin<T, Params...> operation,
                 Texts... texts)
      : facade_(std::move(facade)), call_(std::move(call)), operation_(operation), texts_(std::move(texts)...) {}

  // `done` owns this task, and may be done before the facade's begin
  // returns: nothing of the task is used after the call (the operation
  // copies the texts first).
  void begin(const spawner::TaskLink& link, std::unique_ptr<spawner::Completion<value_type>> done) {
    pelorin::Pelorin& facade = *facade_;
    auto operation = operation_;
    std::apply(
        [&](const Texts&... texts) {
          (facade.*operation)(std::move(call_), LinkedHandler<value_type>(link, std::move(done)), texts...);
        },
        texts_);
  }

  Outcome<T> finish(value_type&& result) {
    facade_.reset();
    return outcome_of(std::move(result));
  }

  void abandon() noexcept { facade_.reset(); }

  // The strand the task runs on: that of the facade's connection, so that
  // its waits, its answer and its cancellation are handled one at a time.
  // The bridge copies it before begin() moves the place on.
  const std::optional<spawner::Strand>& strand() const noexcept { return call_.strand(); }

 private:
  GuardedPelorin facade_;
  pelorin::Pelorin::OrderedCall call_;
  FacadeBegin<T, Params...> operation_;
  std::tuple<Texts...> texts_;
};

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

// The task that runs `operation` with the bound texts at the place of a
// new call on the facade of `self` (a Pelorin it owns); it names the strand
// it is to run on. The place is taken now, in the order of the calls; the
// task has a share of the facade of its own. GIL held.
template <class T, class... Params, class... Texts>
ExclusiveBegin<T, void(Params...), Texts...> exclusive_task(PyObject* self, FacadeBegin<T, Params...> operation,
                                                            Texts... texts) {
  GuardedPelorin facade = pelorin_inner(self);
  pelorin::Pelorin::OrderedCall call = facade->reserve();
  return ExclusiveBegin<T, void(Params...), Texts...>(std::move(facade), std::move(call), operation,
                                                      std::move(texts)...);
}

// Begins `operation` with the bound texts on the facade of `self` (a
// Pelorin) and returns the awaitable; `convert` makes the Python result
// from the core record on the event loop's thread. GIL held.
template <class T, class... Params, class Convert, class... Texts>
PyObject* spawn_exclusive(PyObject* self, FacadeBegin<T, Params...> operation, Convert convert, Texts... texts) {
  if (!pelorin_owns_connection(self)) {
    PendingException failure = inherited_connection_failure();
    return settled_future(nullptr, &failure);
  }
  return spawn_awaitable(exclusive_task(self, operation, std::move(texts)...), std::move(convert));
}

}  // namespace pelorin::python::operations
