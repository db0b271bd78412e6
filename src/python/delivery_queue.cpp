#include "python/delivery_queue.hpp"

#include <iterator>
#include <new>

#include "core/runtime/runtime.hpp"
#include "python/compat.hpp"
#include "python/module_state.hpp"

namespace pelorin::python::detail {

namespace {

// ResultSetter: the callback that drains one loop's delivery queue.
struct ResultSetter {
  PyObject_HEAD
  std::shared_ptr<DeliveryQueue> queue;
};

void result_setter_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<ResultSetter*>(self)->queue.~shared_ptr();
  PyObject_Free(self);
  Py_DECREF(type);
}

PyObject* result_setter_call(PyObject* self, PyObject*, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    auto& queue = reinterpret_cast<ResultSetter*>(self)->queue;
    if (!queue) Py_RETURN_NONE;
    // The queue must outlive its drain even if the drain drops the setter.
    std::shared_ptr<DeliveryQueue> keep = queue;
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

Ref new_result_setter(std::shared_ptr<DeliveryQueue> queue) noexcept {
  auto& st = state();
  if (!st.result_setter_type) {
    PyObject* type = PyType_FromSpec(&result_setter_spec);
    if (!type) return {};
    // Made only by the bridge, never from Python.
    reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
    st.result_setter_type = type;
  }
  ResultSetter* self =
      PyObject_New(ResultSetter, reinterpret_cast<PyTypeObject*>(st.result_setter_type));
  if (!self) return {};
  new (&self->queue) std::shared_ptr<DeliveryQueue>(std::move(queue));
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace

bool python_usable() noexcept { return !runtime::is_stopping() && !interpreter_finalizing(); }

std::shared_ptr<DeliveryQueue> DeliveryQueue::of(PyObject* loop) {
  auto& st = state();
  auto& queues = st.delivery_queues;
  auto found = queues.find(loop);
  if (found != queues.end()) {
    if (auto queue = found->second.lock()) return queue;
  }
  Ref create_future = Ref::steal(PyObject_GetAttrString(loop, "create_future"));
  if (!create_future) return nullptr;
  Ref call_soon_threadsafe = Ref::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe"));
  if (!call_soon_threadsafe) return nullptr;
  auto queue = std::make_shared<DeliveryQueue>(Ref::borrow(loop), std::move(create_future),
                                               std::move(call_soon_threadsafe));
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

DeliveryQueue::DeliveryQueue(Ref loop, Ref create_future, Ref call_soon_threadsafe) noexcept
    : loop_(loop.release()),
      create_future_(create_future.release()),
      call_soon_threadsafe_(call_soon_threadsafe.release()),
      generation_(state().generation.load()) {}

DeliveryQueue::~DeliveryQueue() {
  release_later(call_soon_threadsafe_);
  release_later(create_future_);
  release_later(loop_);
}

void DeliveryQueue::push(std::unique_ptr<Call> call) noexcept {
  bool schedule = false;
  try {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    schedule = !std::exchange(drain_scheduled_, true) ||
               !state().batched_delivery.load(std::memory_order_relaxed);
  } catch (...) {
    // Out of memory: this outcome is lost and its future stays pending.
    return;
  }
  if (!schedule) return;
  // Past this point the interpreter may not be touched any more; the queued
  // outcomes then stay here for good.
  if (!python_usable()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  release_deferred();
  schedule_drain();
  PyGILState_Release(gil);
}

void DeliveryQueue::schedule_drain() noexcept {
  Ref setter = new_result_setter(shared_from_this());
  if (setter) {
    PyObject* args[] = {setter.get(), Py_None};  // the drain, then context=None
    Ref handle = Ref::steal(PyObject_Vectorcall(call_soon_threadsafe_, args, 1,
                                                state().context_kwnames));
    if (handle) return;
  }
  PyErr_Print();
  discard();
}

void DeliveryQueue::discard() noexcept {
  std::vector<std::unique_ptr<Call>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(calls_);
    drain_scheduled_ = false;
  }
  for (auto& call : dropped) call->release_future();
}

PyObject* DeliveryQueue::drain() {
  release_deferred();
  // A drain of the parent process that the forked child's copy of the loop
  // runs: the outcomes are the parent's.
  if (generation_ != state().generation.load()) Py_RETURN_NONE;
  std::vector<std::unique_ptr<Call>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(calls_);
    drain_scheduled_ = false;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    bool delivered = batch[i]->deliver();
    batch[i].reset();
    if (delivered) continue;
    // The failure propagates out of this callback for the loop to report;
    // the remaining calls get a drain of their own.
    Ref error = take_error();
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      calls_.insert(calls_.begin(), std::make_move_iterator(batch.begin() + i + 1),
                    std::make_move_iterator(batch.end()));
      schedule = !calls_.empty() && !std::exchange(drain_scheduled_, true);
    }
    if (schedule) schedule_drain();
    restore_error(std::move(error));
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace pelorin::python::detail
