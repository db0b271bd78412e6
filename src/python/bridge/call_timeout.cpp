/*
 * Bounds an awaited call's wait with two loop callbacks: a timer from call_later, bound to a
 * (future, seconds) tuple, fails a still-pending future with timeout_error(), and a done callback
 * on the future, bound to the timer's handle, cancels that timer once the future finishes first.
 */
#include "python/bridge/call_timeout.hpp"

namespace pelorin::python {
namespace {

// The timer's callback; `self` is (future, seconds).
PyObject* expire_call(PyObject* self, PyObject*) {
  PyObject* future = PyTuple_GET_ITEM(self, 0);
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  // A future already done, whether delivered, cancelled or completed elsewhere, is left as it is,
  // so a late timer does nothing.
  if (is_done) Py_RETURN_NONE;
  Ref error = timeout_error(PyFloat_AsDouble(PyTuple_GET_ITEM(self, 1)));
  if (!error) return nullptr;
  return PyObject_CallMethod(future, "set_exception", "O", error.get());
}

// The future's done callback; `self` is the timer's handle.
PyObject* disarm_timer(PyObject* self, PyObject*) { return PyObject_CallMethod(self, "cancel", nullptr); }

PyMethodDef expire_call_def = {"_expire_call", expire_call, METH_NOARGS, nullptr};
PyMethodDef disarm_timer_def = {"_disarm_timer", disarm_timer, METH_O, nullptr};

}  // namespace

Ref timeout_error(double seconds) {
  Ref shown = Ref::steal(PyFloat_FromDouble(seconds));
  if (!shown) return {};
  // %R gives the float's repr, so 0.5 reads "within 0.5 s" and 2 reads "within 2.0 s".
  Ref text = Ref::steal(PyUnicode_FromFormat("the call did not complete within %R s", shown.get()));
  if (!text) return {};
  return Ref::steal(PyObject_CallOneArg(PyExc_TimeoutError, text.get()));
}

bool limit_call(PyObject* future, double seconds) {
  // Limits this long arm no timer, yet count as success.
  if (seconds >= kLongestTimeout) return true;
  Ref loop = Ref::steal(PyObject_CallMethod(future, "get_loop", nullptr));
  if (!loop) return false;
  Ref context = Ref::steal(Py_BuildValue("(Od)", future, seconds));
  if (!context) return false;
  Ref expire = Ref::steal(PyCFunction_NewEx(&expire_call_def, context.get(), nullptr));
  if (!expire) return false;
  // `expire` holds the tuple, which holds the future, while the loop keeps the timer pending.
  Ref handle = Ref::steal(PyObject_CallMethod(loop.get(), "call_later", "dO", seconds, expire.get()));
  if (!handle) return false;
  Ref disarm = Ref::steal(PyCFunction_NewEx(&disarm_timer_def, handle.get(), nullptr));
  // Should this fail, the timer stays: it finds the future done.
  Ref added = disarm ? Ref::steal(PyObject_CallMethod(future, "add_done_callback", "O", disarm.get())) : Ref();
  return static_cast<bool>(added);
}

}  // namespace pelorin::python
