#include "python/objects/seconds_argument.hpp"

#include <cmath>
#include <limits>

namespace pelorin::python {

namespace {

// An int or a float, finite and greater than 0; `none` is how the texts name
// what else the caller takes (" or None", or nothing).
bool read_positive(const char* name, PyObject* value, const char* none, double& out) {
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
    const char* format =
        *none ? "%s must be an int, a float or None, not '%s'" : "%s must be an int or a float, not '%s'";
    PyErr_Format(PyExc_TypeError, format, name, Py_TYPE(value)->tp_name);
    return false;
  }
  if (!std::isfinite(seconds) || !(seconds > 0)) {
    PyErr_Format(PyExc_ValueError, "%s must be a finite number greater than 0%s, not %R", name, none, value);
    return false;
  }
  out = seconds;
  return true;
}

}  // namespace

bool read_seconds(const char* name, PyObject* value, std::optional<double>& out) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  double seconds = 0;
  if (!read_positive(name, value, " or None", seconds)) return false;
  out = seconds;
  return true;
}

bool read_wait_seconds(const char* name, PyObject* value, double& out) {
  return read_positive(name, value, "", out);
}

}  // namespace pelorin::python
