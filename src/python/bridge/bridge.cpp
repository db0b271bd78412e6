/*
 * Implements the Python side of the bridge: preparing a call on the loop's thread, turning a
 * finished call's outcome into a Python object, and completing or failing its future. prepare()
 * looks up asyncio lazily, makes the future, attaches the cancel forwarder and stores both
 * references in the call's CancelLink; Call::finish later routes the finished call either to its
 * blocking waiter or to the loop's delivery queue, and Call::deliver uses outcome_object() to set
 * the future's result or exception. Cancellation goes through CancelLink::abandon, whose flag
 * makes finish() drop the call. The future and forwarder live in atomics of the link; whoever
 * exchanges them to null releases them.
 */
#include "python/bridge/call.hpp"

#include "core/runtime/runtime.hpp"
#include "python/bridge/blocking_call.hpp"
#include "python/bridge/cancel_forwarder.hpp"
#include "python/capi/compat.hpp"
#include "python/bridge/deferred_release.hpp"
#include "python/bridge/delivery_queue.hpp"
#include "python/state/fork_generation.hpp"
#include "python/bridge/future_calls.hpp"
#include "python/state/module_state.hpp"

namespace pelorin::python {

namespace {

// asyncio.get_running_loop and the interned names, looked up on the first
// call and kept. 0, or -1 with the Python error set.
int ensure_asyncio() {
  auto& st = state();
  // get_running_loop is stored last, so its presence means every name and the kwnames tuple exist;
  // after a failure part-way, the next call makes only the slots still null.
  if (st.get_running_loop) return 0;
  auto intern = [](PyObject*& slot, const char* text) {
    if (!slot) slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
  };
  if (!intern(st.str_done, "done") || !intern(st.str_set_result, "set_result") ||
      !intern(st.str_set_exception, "set_exception") ||
      !intern(st.str_add_done_callback, "add_done_callback") ||
      !intern(st.str_remove_done_callback, "remove_done_callback") ||
      !intern(st.str_create_future, "create_future") || !intern(st.str_add_reader, "add_reader") ||
      !intern(st.str_call_soon_threadsafe, "call_soon_threadsafe")) {
    return -1;
  }
  if (!st.context_kwnames) {
    // A one-element tuple holding the keyword name "context".
    st.context_kwnames = Py_BuildValue("(s)", "context");
    if (!st.context_kwnames) return -1;
  }
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return -1;
  st.get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  return st.get_running_loop ? 0 : -1;
}

// The exception of a crashed operation, with `cause` as its __cause__.
Ref crash_exception(const std::string& reason, Ref cause) {
  PyObject* crash_class = operation_crash_error_class();
  if (!crash_class) return {};
  std::string message = "The background operation failed unexpectedly";
  // An empty reason, as when describing the crash itself failed, gives the bare message without
  // the colon.
  if (!reason.empty()) message += ": " + reason;
  Ref exception = Ref::steal(PyObject_CallFunction(crash_class, "s#", message.data(),
                                                   static_cast<Py_ssize_t>(message.size())));
  // PyException_SetCause steals its argument, hence release().
  if (exception && cause) PyException_SetCause(exception.get(), cause.release());
  return exception;
}

Ref instance_with_text(PyObject* exception_class, const std::string& text) {
  // The texts come from the network and the OS: never fail on bad UTF-8.
  Ref message = Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return {};
  return Ref::steal(PyObject_CallOneArg(exception_class, message.get()));
}

// Rethrows only to read what(); anything not derived from std::exception becomes "unknown
// exception".
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Null with the Python error set when any step fails: the class lookup, the instance, its kind
// attributes or note, or the PelorinError made from the cause text and chained as __cause__.
Ref exception_instance(const PendingException& pending) {
  PyObject* exception_class = pending.exception_class();
  if (!exception_class) return {};
  Ref exception = instance_with_text(exception_class, pending.message);
  if (exception && (set_kind_attributes(exception.get(), pending.details, pending.message, pending.cause) < 0 ||
                    set_note(exception.get(), pending.details) < 0)) {
    return {};
  }
  if (!exception || !pending.cause) return exception;
  PyObject* cause_class = pelorin_error_class();
  if (!cause_class) return {};
  Ref cause = instance_with_text(cause_class, *pending.cause);
  if (!cause) return {};
  PyException_SetCause(exception.get(), cause.release());  // steals the cause
  return exception;
}

PendingException pelorin_error(std::string message, std::optional<std::string> cause) {
  // No details: exception_instance then gets default ErrorDetails for attributes and note.
  return PendingException{pelorin_error_class, std::move(message), std::move(cause), {}};
}

PendingException pelorin_error(const PelorinError& error) {
  // The class follows the error's kind, and its own cause text becomes the chained cause.
  ErrorDetails details = details_of(error);
  ExceptionClass exception_class = class_of_kind(details.kind);
  return PendingException{exception_class, error.display(), error.cause(), std::move(details)};
}

int require_running_loop() {
  return guard_entry([]() -> int {
    if (ensure_asyncio() < 0) return -1;
    // get_running_loop raises RuntimeError without a loop; the loop itself is dropped at once.
    Ref loop = Ref::steal(PyObject_CallNoArgs(state().get_running_loop));
    return loop ? 0 : -1;
  });
}

PyObject* settled_future(PyObject* value, const PendingException* failure) {
  return guard_entry([&]() -> PyObject* {
    if (ensure_asyncio() < 0) return nullptr;
    auto& st = state();
    Ref loop = Ref::steal(PyObject_CallNoArgs(st.get_running_loop));
    if (!loop) return nullptr;
    Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), st.str_create_future));
    if (!future) return nullptr;
    // The value is only borrowed, so the caller keeps its own reference.
    Ref argument = failure ? exception_instance(*failure) : Ref::borrow(value);
    if (!argument) return nullptr;
    PyObject* method = failure ? st.str_set_exception : st.str_set_result;
    if (!call_future_method(future.get(), method, argument.get())) return nullptr;
    return future.release();
  });
}

PyObject* operation_crash_error_class() {
  auto& st = state();
  // Made once and cached in module state; a failed creation leaves the slot null, so the next call
  // tries again.
  if (!st.operation_crash_error) {
    st.operation_crash_error =
        PyErr_NewException("pelorin_remote.OperationCrashError", PyExc_Exception, nullptr);
  }
  return st.operation_crash_error;
}

namespace detail {

namespace {
constexpr const char* kExiting = "pelorin_remote can't start operations: the interpreter is exiting";
}  // namespace

// Records the fork generation current when the link is made.
CancelLink::CancelLink() : generation(fork_generation()) {}

void CancelLink::abandon() {
  // Set before taking the lock: TypedStart::start reads it under the same mutex, so a start either
  // sees the request and does nothing, or has stored `worker` before this cancel() runs.
  requested.store(true, std::memory_order_release);
  std::lock_guard lock(mutex);
  worker.cancel();
}

Call::~Call() {
  if (!link) return;
  // This destructor may run on a runtime thread without the GIL (after finish() drops a cancelled
  // call), so the references are handed to release_later instead of decremented.
  release_later(link->forwarder.exchange(nullptr));
  release_later(link->future.exchange(nullptr));
}

void Call::release_future() {
  if (!link) return;
  // With the GIL held the references can be dropped now; the exchange leaves nothing for ~Call.
  Py_XDECREF(link->forwarder.exchange(nullptr));
  Py_XDECREF(link->future.exchange(nullptr));
}

void Call::finish(std::unique_ptr<Call> call, std::exception_ptr failure,
                  boost::asio::io_context& runtime) noexcept {
  // A cancelled future takes nothing: the worker was abandoned, or its
  // outcome came too late. The call goes, its value unconverted.
  if (call->link->requested.load(std::memory_order_acquire)) return;
  if (failure) {
    try {
      // describe() can throw while copying text; an empty crash string still marks the call as
      // crashed.
      call->crash = describe(failure);
    } catch (...) {
      call->crash.emplace();
    }
  }
  // A blocking call has a waiter and no queue; it never reaches the loop's delivery queue.
  if (call->waiter) {
    hand_to_waiter(std::move(call));
    return;
  }
  // The queue pointer is copied first because push() takes the call, and with it the call's own
  // queue reference.
  std::shared_ptr<DeliveryQueue> queue = call->queue;
  queue->push(std::move(call), runtime);
}

// True when there was nothing to do; false only with a Python error set.
bool Call::deliver() {
  auto& st = state();
  // Let go of by the forwarder: the future is done already.
  Ref owned_future = Ref::borrow(link->future.load());
  if (!owned_future) return true;
  PyObject* fut = owned_future.get();
  // Done already (cancelled, timed out): the value is dropped unconverted.
  int done = future_done(fut);
  // future_done() is negative on error (false here) and positive when done (true: nothing to
  // deliver).
  if (done != 0) return done > 0;

  bool is_exception = false;
  Ref argument = outcome_object(is_exception);
  if (!argument) return false;
  if (!is_exception) {
    // The conversion may have run Python code: ask again.
    done = future_done(fut);
    if (done != 0) return done > 0;
  }
  PyObject* method = is_exception ? st.str_set_exception : st.str_set_result;
  // A future that completes normally has nothing to forward: taking the
  // forwarder off spares the loop a callback per call. Should that fail, the
  // forwarder simply runs and finds nothing to do.
  if (PyObject* forwarder = link->forwarder.load()) {
    if (!call_future_method(fut, st.str_remove_done_callback, forwarder)) PyErr_Clear();
  }
  return static_cast<bool>(call_future_method(fut, method, argument.get()));
}

// A crash wins over any outcome; an outcome never filled in, with neither value nor failure, is
// reported as a crash with an empty reason.
Ref Call::outcome_object(bool& is_exception) {
  is_exception = true;
  if (crash || (!has_value() && !failure())) return crash_exception(crash.value_or(std::string()), {});
  if (const PendingException* pending = failure()) {
    Ref exception = exception_instance(*pending);
    if (!exception) exception = crash_exception("the exception could not be made", take_error());
    return exception;
  }
  Ref value = Ref::steal(convert());
  if (!value) return crash_exception("the result could not be converted", take_error());
  is_exception = false;
  return value;
}

void Call::fail_undelivered() {
  // Keeps the pending error aside, tries to fail the future with OperationCrashError chained to
  // it, then restores the error so the caller still sees it.
  Ref fut = Ref::borrow(link ? link->future.load() : nullptr);
  if (!fut) return;
  Ref error = take_error();
  PyObject* crash_class = operation_crash_error_class();
  // Made without C++ allocations: what failed may have been one.
  Ref exception = crash_class ? Ref::steal(PyObject_CallFunction(
                                    crash_class, "s",
                                    "The background operation failed unexpectedly: "
                                    "its outcome could not be delivered"))
                              : Ref();
  // borrow().release() makes a new reference for SetCause to steal while `error` keeps its own for
  // restore_error.
  if (exception && error) PyException_SetCause(exception.get(), Ref::borrow(error.get()).release());
  // A future that is done already (cancelled meanwhile, say) refuses it.
  if (!exception || !call_future_method(fut.get(), state().str_set_exception, exception.get())) {
    PyErr_Clear();
  }
  restore_error(std::move(error));
}

boost::asio::io_context* prepare(Call& call) {
  release_deferred();
  if (ensure_asyncio() < 0) return nullptr;
  auto& st = state();
  Ref loop = Ref::steal(PyObject_CallNoArgs(st.get_running_loop));
  if (!loop) return nullptr;
  // Checked after the loop lookup, so a caller without a loop gets the no-loop RuntimeError first.
  if (runtime::is_stopping()) {
    PyErr_SetString(PyExc_RuntimeError, kExiting);
    return nullptr;
  }
  // The future first: the loop's delivery queue may start watching its
  // descriptor on the loop, which a failed create_future() would leave behind.
  Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), st.str_create_future));
  if (!future) return nullptr;
  std::shared_ptr<DeliveryQueue> queue = DeliveryQueue::of(loop.get());
  if (!queue) return nullptr;
  auto link = std::make_shared<CancelLink>();
  Ref forwarder = new_cancel_forwarder(link);
  if (!forwarder) return nullptr;
  if (!call_future_method(future.get(), st.str_add_done_callback, forwarder.get())) {
    return nullptr;
  }
  // The runtime comes last; if this fails, the local Refs drop the future and forwarder and
  // nothing has started.
  boost::asio::io_context* runtime = runtime_for_call();
  if (!runtime) return nullptr;
  // The link takes both references only once every step has succeeded.
  link->future.store(future.release());
  link->forwarder.store(forwarder.release());
  call.queue = std::move(queue);
  call.link = std::move(link);
  return runtime;
}

boost::asio::io_context* runtime_for_call() {
  auto runtime = runtime::get();
  // A failed get() while the runtime is stopping means exit, not a build failure; otherwise the
  // runtime's error text becomes an internal error.
  if (!runtime && runtime::is_stopping()) {
    // The interpreter is exiting (or began to since the caller's check).
    PyErr_SetString(PyExc_RuntimeError, kExiting);
    return nullptr;
  }
  if (!runtime) {
    std::string message = "Failed to build the background runtime: " + runtime.error();
    raise_internal_error(message.c_str());
    return nullptr;
  }
  return *runtime;
}

}  // namespace detail

}  // namespace pelorin::python
