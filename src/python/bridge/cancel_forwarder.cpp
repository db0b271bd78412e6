#include "python/bridge/cancel_forwarder.hpp"

#include <new>

#include "python/objects/classes.hpp"
#include "python/bridge/deferred_release.hpp"
#include "python/state/fork_generation.hpp"
#include "python/bridge/future_calls.hpp"

namespace pelorin::python {

namespace {

struct CancelForwarder {
  PyObject_HEAD
  std::shared_ptr<detail::CancelLink> link;  // taken out on first use
};

void cancel_forwarder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<CancelForwarder*>(self)->link.~shared_ptr();
  PyObject_Free(self);
  Py_DECREF(type);
}

// Called by the loop with the future once it is done.
PyObject* cancel_forwarder_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    release_deferred();
    PyObject* future = nullptr;
    if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
      PyErr_SetString(PyExc_TypeError, "CancelForwarder takes no keyword arguments");
      return nullptr;
    }
    if (!PyArg_UnpackTuple(args, "CancelForwarder", 1, 1, &future)) return nullptr;
    std::shared_ptr<detail::CancelLink> link =
        std::move(reinterpret_cast<CancelForwarder*>(self)->link);
    // A call of the parent process, in a forked child: nothing to cancel.
    if (!link || link->generation != fork_generation()) Py_RETURN_NONE;
    // The delivery takes this forwarder off before it completes the future:
    // a future done while the call still holds it was done by something
    // else (cancelled, timed out, completed by the program), and the
    // operation is abandoned. The call's references go now, on the loop's
    // thread, not once the worker has unwound: taken before the request is
    // made, so that a runtime thread that sees the request finds them gone.
    // (The loop holds the future and this forwarder for the length of this
    // call.)
    (void)future;
    if (link->future.load() != nullptr) {
      Ref future_ref = Ref::steal(link->future.exchange(nullptr));
      Ref forwarder_ref = Ref::steal(link->forwarder.exchange(nullptr));
      link->abandon();
    }
    Py_RETURN_NONE;
  });
}

PyType_Slot cancel_forwarder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(cancel_forwarder_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(cancel_forwarder_call)},
    {0, nullptr},
};

PyType_Spec cancel_forwarder_spec = {
    "pelorin_remote.CancelForwarder",
    sizeof(CancelForwarder),
    0,
    Py_TPFLAGS_DEFAULT,
    cancel_forwarder_slots,
};

PyTypeObject* cancel_forwarder_type() {
  return reinterpret_cast<PyTypeObject*>(
      make_class(state().cancel_forwarder_type, cancel_forwarder_spec, ClassKind::internal_class));
}

}  // namespace

Ref new_cancel_forwarder(std::shared_ptr<detail::CancelLink> link) {
  PyTypeObject* type = cancel_forwarder_type();
  if (!type) return {};
  CancelForwarder* self = PyObject_New(CancelForwarder, type);
  if (!self) return {};
  new (&self->link) std::shared_ptr<detail::CancelLink>(std::move(link));
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace pelorin::python
