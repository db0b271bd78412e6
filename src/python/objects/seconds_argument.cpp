#include "python/objects/seconds_argument.hpp"

#include <cmath>
#include <limits>

namespace pelorin::python {

bool read_seconds(const char* name, PyObject* value, std::optional<double>& out) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  double seconds = 0;
  if (PyFloat_Check(value)) {
    seconds = PyFloat_AS_DOUBLE(value);
  } else if (PyLong_Check(value) && !PyBool_Check(value)) {
    seconds = PyLong_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) {
      // Too large for a double: still a finite number of seconds.
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
      PyErr_Clear();
      seconds = PyObject_RichCompareBool(value, Py_False, Py_GT) == 1 ? std::numeric_limits<double>::max() : -1.0;
    }
  } else {
    PyErr_Format(PyExc_TypeError, "%s must be an int, a float or None, not '%s'", name, Py_TYPE(value)->tp_name);
    return false;
  }
  if (!std::isfinite(seconds) || !(seconds > 0)) {
    PyErr_Format(PyExc_ValueError, "%s must be a finite number greater than 0 or None, not %R", name, value);
    return false;
  }
  out = seconds;
  return true;
}

}  // namespace pelorin::python
