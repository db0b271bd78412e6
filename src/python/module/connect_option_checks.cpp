/*
 * Reads the Python value given for one of connect()'s keyword-only options into
 * client::ConnectOptions (or, for a count, into a size), with the error texts users see. Each
 * check either writes its field and returns true, or returns false with TypeError or ValueError
 * set and leaves its field as it was. check_wait writes nothing: it only validates through
 * read_wait_seconds. The order the checks run in is set by the option table, not here.
 */
#include "python/module/connect_option_checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace pelorin::python {

bool read_count(const char* name, PyObject* value, std::size_t& out) {
  // bool is a subclass of int in Python, so PyLong_Check alone would take True as 1.
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not '%s'", name, Py_TYPE(value)->tp_name);
    return false;
  }
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return false;
  // The comparison is done between Python ints, so a negative or very large value is judged before
  // any conversion could overflow.
  const int positive = PyObject_RichCompareBool(value, zero.get(), Py_GT);
  if (positive < 0) return false;
  if (positive == 0) {
    PyErr_Format(PyExc_ValueError, "%s must be an int greater than 0, not %R", name, value);
    return false;
  }
  unsigned long long count = PyLong_AsUnsignedLongLong(value);
  // An int beyond unsigned long long raises OverflowError; since the value is known to be
  // positive, it is clamped instead (2**70 becomes the largest size_t). Any other error is passed
  // on.
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    count = std::numeric_limits<unsigned long long>::max();
  }
  out = static_cast<std::size_t>(std::min<unsigned long long>(count, std::numeric_limits<std::size_t>::max()));
  return true;
}

bool read_verify(const char* name, PyObject* value, client::ConnectOptions& options) {
  // Identity comparison works because the bools are singletons; ca_file is reset so that a path
  // read earlier does not outlive a plain True or False.
  if (value == Py_True || value == Py_False) {
    options.verify_certificate = value == Py_True;
    options.ca_file.reset();
    return true;
  }
  // A str, or an os.PathLike (pathlib.Path) whose path is a str, as
  // os.fspath() gives it; a bytes path is refused, as before.
  Ref path_text = PyUnicode_Check(value) || !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                                                    "__fspath__")
                      ? Ref::borrow(value)
                      : Ref::steal(PyOS_FSPath(value));
  if (!path_text) return false;
  // A bytes value, or an os.PathLike whose __fspath__ returns bytes, ends up here and is refused.
  if (!PyUnicode_Check(path_text.get())) {
    PyErr_Format(PyExc_TypeError, "%s must be True, False or a path (str), not '%s'", name, Py_TYPE(value)->tp_name);
    return false;
  }
  // Encoded as the os module encodes paths (surrogate escapes included).
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path_text.get()));
  if (!encoded) return false;
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &size) != 0) return false;
  std::string path(bytes, static_cast<std::size_t>(size));
  // A NUL byte cannot be part of a C path string, so it is refused rather than letting it cut the
  // path short.
  if (path.find('\0') != std::string::npos) {
    PyErr_Format(PyExc_ValueError, "%s: embedded null character in path", name);
    return false;
  }
  options.verify_certificate = true;
  options.ca_file = std::move(path);
  return true;
}

bool check_wait(const char* name, PyObject* value, client::ConnectOptions&) {
  double seconds = 0;
  return read_wait_seconds(name, value, seconds);
}

bool read_name(const char* name, PyObject* value, client::ConnectOptions& options) {
  if (value == Py_None) {
    options.name.reset();
    return true;
  }
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be a str or None, not '%s'", name, Py_TYPE(value)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (!text) return false;
  // An empty name is refused; None is the way to ask for the default naming.
  if (size == 0) {
    PyErr_Format(PyExc_ValueError, "%s must not be empty", name);
    return false;
  }
  options.name = std::string(text, static_cast<std::size_t>(size));
  return true;
}

}  // namespace pelorin::python
