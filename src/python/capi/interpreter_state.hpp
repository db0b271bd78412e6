#pragma once
// What a thread can ask about the interpreter and the GIL at any time,
// holding the GIL or not, on every CPython version the module supports.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace pelorin::python {

// Whether the interpreter is shutting down.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread holds the GIL. Unlike PyGILState_Check(), never "yes"
// for want of knowing (as once the interpreter has been finalized).
inline bool thread_holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;  // this thread's own
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;  // this thread's own
#else
  // The current thread state is the GIL holder's, whichever thread that is.
  PyThreadState* own = PyGILState_GetThisThreadState();
  return own != nullptr && own == _PyThreadState_UncheckedGet();
#endif
}

}  // namespace pelorin::python
