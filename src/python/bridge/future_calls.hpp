#pragma once
// Calls on an asyncio future (or any object with the same methods), with
// the interned method names of the module state. GIL held.

#include "python/state/module_state.hpp"

namespace pelorin::python {

// fut.done(): 1, 0, or -1 with the Python error set.
inline int future_done(PyObject* future) {
  PyObject* args[] = {future};
  Ref answer = Ref::steal(PyObject_VectorcallMethod(state().str_done, args, 1, nullptr));
  if (!answer) return -1;
  return PyObject_IsTrue(answer.get());
}

// fut.<method>(argument): a new reference, or null with the Python error set.
inline Ref call_future_method(PyObject* future, PyObject* method, PyObject* argument) {
  PyObject* args[] = {future, argument};
  return Ref::steal(PyObject_VectorcallMethod(method, args, 2, nullptr));
}

}  // namespace pelorin::python
