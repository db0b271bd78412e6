#include "python/bridge/delivery_queue.hpp"

#include <unistd.h>

#include <new>

#include <boost/asio/post.hpp>

#include "core/runtime/runtime.hpp"
#include "python/objects/classes.hpp"
#include "python/capi/compat.hpp"
#include "python/capi/thread_exit.hpp"
#include "python/bridge/deferred_release.hpp"
#include "python/objects/errors.hpp"
#include "python/state/fork_generation.hpp"
#include "python/state/module_state.hpp"
#include "python/bridge/wake_fd.hpp"

namespace pelorin::python::detail {

namespace {

// ResultSetter: the callback that drains one loop's delivery queue. The one
// that watches the wake-up descriptor lives as long as the loop's watch; the
// others are scheduled once each with call_soon_threadsafe.
struct ResultSetter {
  PyObject_HEAD
  std::shared_ptr<DeliveryQueue> queue;
  bool watching;
};

void result_setter_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* setter = reinterpret_cast<ResultSetter*>(self);
  // The loop lets go of its watch when it is closed or goes: its queue
  // hears of it here.
  if (setter->watching && setter->queue) setter->queue->detach();
  setter->queue.~shared_ptr();
  PyObject_Free(self);
  Py_DECREF(type);
}

PyObject* result_setter_call(PyObject* self, PyObject*, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    auto* setter = reinterpret_cast<ResultSetter*>(self);
    if (!setter->queue) Py_RETURN_NONE;
    // The queue must outlive its drain even if the drain drops the setter.
    std::shared_ptr<DeliveryQueue> keep = setter->queue;
    return keep->drain();
  });
}

PyType_Slot result_setter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_setter_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(result_setter_call)},
    {0, nullptr},
};

PyType_Spec result_setter_spec = {
    "pelorin_remote.ResultSetter",
    sizeof(ResultSetter),
    0,
    Py_TPFLAGS_DEFAULT,
    result_setter_slots,
};

Ref new_result_setter(std::shared_ptr<DeliveryQueue> queue, bool watching) {
  PyObject* type = make_class(state().result_setter_type, result_setter_spec, ClassKind::internal_class);
  if (!type) return {};
  ResultSetter* self = PyObject_New(ResultSetter, reinterpret_cast<PyTypeObject*>(type));
  if (!self) return {};
  new (&self->queue) std::shared_ptr<DeliveryQueue>(std::move(queue));
  self->watching = watching;
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace

bool python_usable() noexcept { return !runtime::is_stopping() && !interpreter_finalizing(); }

std::shared_ptr<DeliveryQueue> DeliveryQueue::of(PyObject* loop) {
  auto& st = state();
  auto& queues = st.delivery_queues;
  auto found = queues.find(loop);
  if (found != queues.end()) {
    // A later loop may sit at the address of one that has gone.
    if (auto queue = found->second.lock(); queue && queue->loop().get() == loop) return queue;
  }
  Ref loop_ref = Ref::steal(PyWeakref_NewRef(loop, nullptr));
  bool weak = static_cast<bool>(loop_ref);
  if (!weak) {
    PyErr_Clear();
    loop_ref = Ref::borrow(loop);
  }
  auto queue = std::make_shared<DeliveryQueue>(std::move(loop_ref), weak);
  // Without a weak reference the watch would keep the loop alive for ever;
  // such a queue lives only while it has calls, and schedules its drains.
  if (weak) queue->attach(loop);
  // Entries of queues that have gone are swept now and then, so that a
  // program that makes many loops doesn't grow the table.
  if (queues.size() >= 2 * st.delivery_queues_swept_at + 8) {
    for (auto it = queues.begin(); it != queues.end();) {
      it = it->second.expired() ? queues.erase(it) : std::next(it);
    }
    st.delivery_queues_swept_at = queues.size();
  }
  queues[loop] = queue;
  return queue;
}

DeliveryQueue::DeliveryQueue(Ref loop_ref, bool weak) noexcept
    : loop_ref_(loop_ref.release()), loop_ref_is_weak_(weak), generation_(fork_generation()) {}

DeliveryQueue::~DeliveryQueue() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  release_later(loop_ref_);
}

Ref DeliveryQueue::loop() const {
  return loop_ref_is_weak_ ? weak_target(loop_ref_) : Ref::borrow(loop_ref_);
}

bool DeliveryQueue::attach(PyObject* loop) {
  int fd = make_wake_fd();
  if (fd < 0) return false;
  wake_fd_ = fd;
  // The loop keeps the setter, the setter keeps the queue: the queue lives
  // as long as the loop watches, with or without calls.
  Ref setter = new_result_setter(shared_from_this(), /*watching=*/true);
  Ref fd_number = Ref::steal(PyLong_FromLong(fd));
  if (!setter || !fd_number) {
    PyErr_Clear();
    return false;
  }
  Ref done = Ref::steal(PyObject_CallMethodObjArgs(loop, state().str_add_reader, fd_number.get(),
                                                   setter.get(), nullptr));
  if (!done) {
    // This loop can't watch descriptors: drains are scheduled instead.
    PyErr_Clear();
    return false;
  }
  std::lock_guard lock(mutex_);
  attached_ = true;
  return true;
}

void DeliveryQueue::detach() {
  // A queue of the parent process, in a forked child: its lock may be held
  // by a thread that no longer exists.
  if (generation_ != fork_generation()) return;
  CallList dropped;
  {
    std::lock_guard lock(mutex_);
    if (!attached_) return;
    attached_ = false;
    dropped.swap(calls_);
    drain_scheduled_ = false;
  }
  while (auto call = dropped.pop_front()) call->release_future();
}

void DeliveryQueue::push(std::unique_ptr<Call> call, boost::asio::io_context& runtime) noexcept {
  bool wake_loop = false;
  bool attached = false;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    wake_loop = !std::exchange(drain_scheduled_, true);
    attached = attached_;
  }
  if (!wake_loop) return;
  try {
    boost::asio::post(runtime, [queue = shared_from_this(), attached] { queue->wake(attached, /*gil=*/false); });
  } catch (...) {
    // Out of memory: woken now instead.
    wake(attached, /*gil=*/false);
  }
}

void DeliveryQueue::wake(bool attached, bool gil) {
  if (attached && signal_wake_fd(wake_fd_)) return;
  if (gil) {
    schedule_drain();
    return;
  }
  // Past this point the interpreter may not be touched any more; the queued
  // outcomes then stay here for good. Before it, the GIL is safe to take:
  // the exit hook joins the runtime's threads before the interpreter
  // finalizes, so none of them is ever ended in PyGILState_Ensure (an unwind
  // through the runtime's handlers would end the process).
  if (!python_usable()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  release_deferred();
  schedule_drain();
  PyGILState_Release(state);
}

void DeliveryQueue::schedule_drain() {
  Ref loop_object = loop();
  if (!loop_object) {
    // The loop has gone, and with it every future it made.
    discard();
    return;
  }
  Ref setter = new_result_setter(shared_from_this(), /*watching=*/false);
  if (setter) {
    // loop.call_soon_threadsafe(setter, context=None)
    PyObject* args[] = {loop_object.get(), setter.get(), Py_None};
    Ref handle = Ref::steal(PyObject_VectorcallMethod(state().str_call_soon_threadsafe, args, 2,
                                                      state().context_kwnames));
    if (handle) return;
  }
  // Out of memory: the outcomes stay queued, and the next one for this loop
  // schedules the drain again. (A closed loop refuses for good.)
  bool keep = PyErr_ExceptionMatches(PyExc_MemoryError);
  PyErr_Print();
  if (!keep) {
    discard();
    return;
  }
  std::lock_guard lock(mutex_);
  drain_scheduled_ = false;
}

void DeliveryQueue::discard() {
  CallList dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(calls_);
    drain_scheduled_ = false;
  }
  while (auto call = dropped.pop_front()) call->release_future();
}

PyObject* DeliveryQueue::drain() {
  release_deferred();
  // A drain of the parent process that the forked child's copy of the loop
  // runs: the outcomes are the parent's.
  if (generation_ != fork_generation()) Py_RETURN_NONE;
  // The wake-up is consumed before the batch is taken: an outcome pushed
  // after the batch is taken then writes a wake-up that is still there.
  if (wake_fd_ >= 0) clear_wake_fd(wake_fd_);
  CallList batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(calls_);
    drain_scheduled_ = false;
  }
  while (std::unique_ptr<Call> call = batch.pop_front()) {
    bool delivered = false;
    bool out_of_memory = false;
    try {
      delivered = call->deliver();
      out_of_memory = !delivered && PyErr_ExceptionMatches(PyExc_MemoryError);
    } catch (const ThreadExit&) {
      throw;
    } catch (const std::exception& e) {
      // Out of memory while making the exception, say: reported like a
      // Python error, and the rest of the batch is not lost with it.
      raise_internal_error(e.what());
      out_of_memory = true;
    } catch (...) {
      raise_internal_error(nullptr);
      out_of_memory = true;
    }
    // A future that could not be completed for want of memory fails rather
    // than hang. (One whose own methods refuse is left as it is.)
    if (out_of_memory) call->fail_undelivered();
    call->release_future();
    call.reset();
    if (delivered) continue;
    // The failure propagates out of this callback for the loop to report;
    // the remaining calls get a drain of their own, ahead of later ones.
    Ref error = take_error();
    bool wake_loop = false;
    bool attached = false;
    {
      std::lock_guard lock(mutex_);
      batch.append(calls_);
      calls_.swap(batch);
      wake_loop = !calls_.empty() && !std::exchange(drain_scheduled_, true);
      attached = attached_;
    }
    if (wake_loop) wake(attached, /*gil=*/true);
    restore_error(std::move(error));
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace pelorin::python::detail
