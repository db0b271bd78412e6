#pragma once
// The few C-API calls that differ between the CPython versions the module
// supports (3.9 and later).

#include "python/capi/ref.hpp"

namespace pelorin::python {

// Takes the raised exception out of the error indicator as one normalised
// instance (with its traceback attached). GIL held; an error must be set.
inline Ref take_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
#endif
}

// Puts an exception taken by take_error() back into the error indicator.
inline void restore_error(Ref exception) {
  if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// The object a weak reference points to (a new reference), or null when it
// has gone. GIL held; never sets an error.
inline Ref weak_target(PyObject* weak) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* target = nullptr;
  if (PyWeakref_GetRef(weak, &target) < 0) PyErr_Clear();
  return Ref::steal(target);
#else
  PyObject* target = PyWeakref_GetObject(weak);  // borrowed
  if (!target) PyErr_Clear();
  if (!target || target == Py_None) return {};
  return Ref::borrow(target);
#endif
}

}  // namespace pelorin::python
