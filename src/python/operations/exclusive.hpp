#pragma once
// What every operation method of Pelorin does once its arguments are bound:
// take the call's place in the order of the facade's calls, then hand the
// bridge a task that runs the operation at that place and yields its
// outcome. The bridge begins it on a runtime thread, where it mostly runs
// without a coroutine (operations::start_operation), and calls back the
// bridge's handler as its own type, with no type-erased handler between.

#include <memory>
#include <optional>
#include <utility>

#include "core/error/error_note.hpp"
#include "core/operations/call.hpp"
#include "python/bridge/bridge.hpp"
#include "python/objects/pelorin_type.hpp"

namespace pelorin::python::operations {

// The task, as the bridge begins it (BegunOperation): begin() begins the
// operation `Descriptor` at the call's place with the bound texts, and
// finish() makes the outcome of its result. It holds its share of the
// facade until then: the turn has ended when the operation completes, and
// the facade may end in finish() when the Python object has gone meanwhile.
template <class Descriptor>
class ExclusiveBegin {
 public:
  using value_type = pelorin::operations::OperationResult<Descriptor>;

  ExclusiveBegin(GuardedPelorin facade, pelorin::Pelorin::OrderedCall call,
                 pelorin::operations::Texts<Descriptor> texts)
      : facade_(std::move(facade)), call_(std::move(call)), texts_(std::move(texts)) {}

  // `done` owns this task, and may be done before begin() returns: the
  // operation takes the texts before it starts.
  void begin(const spawner::TaskLink& link, std::unique_ptr<spawner::Completion<value_type>> done) {
    pelorin::operations::initiate<Descriptor>(*facade_, std::move(call_),
                                              LinkedHandler<value_type>(link, std::move(done)), std::move(texts_));
  }

  Outcome<typename Descriptor::Record> finish(value_type&& result) {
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
  pelorin::operations::Texts<Descriptor> texts_;
};

// The failure of every call on an object inherited through fork().
inline constexpr const char* kInheritedConnection =
    "the connection belongs to the process that opened it: this object was inherited through fork()";

// That failure: ConnectionClosed, the request never sent. The parent's
// runtime would never serve such a call, so it fails at once.
inline PendingException inherited_connection_failure() {
  PendingException failure = pelorin_error(kInheritedConnection);
  failure.details.kind = ErrorKind::connection_closed;  // never sent
  failure.details.note = connection_closed_note(std::nullopt, std::nullopt, false);
  failure.exception_class = class_of_kind(ErrorKind::connection_closed);
  return failure;
}

// The task that runs the operation `Descriptor` with the bound texts at the
// place of a new call on the facade of `self` (a Pelorin it owns); it names
// the strand it is to run on. The place is taken now, in the order of the
// calls; the task has a share of the facade of its own. GIL held.
template <class Descriptor>
ExclusiveBegin<Descriptor> exclusive_task(PyObject* self, pelorin::operations::Texts<Descriptor>&& texts) {
  GuardedPelorin facade = pelorin_inner(self);
  pelorin::Pelorin::OrderedCall call = facade->reserve();
  return ExclusiveBegin<Descriptor>(std::move(facade), std::move(call), std::move(texts));
}

// Begins the operation `Descriptor` with the bound texts on the facade of
// `self` (a Pelorin) and returns the awaitable; `convert` makes the Python
// result from the core record on the event loop's thread. GIL held.
template <class Descriptor, class Convert>
PyObject* spawn_exclusive(PyObject* self, Convert convert, pelorin::operations::Texts<Descriptor>&& texts) {
  if (!pelorin_owns_connection(self)) {
    PendingException failure = inherited_connection_failure();
    return settled_future(nullptr, &failure);
  }
  return spawn_awaitable(exclusive_task<Descriptor>(self, std::move(texts)), std::move(convert));
}

}  // namespace pelorin::python::operations
