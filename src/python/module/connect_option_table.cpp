/*
 * Makes Python objects of the option table's defaults and hands the table to the package.
 * default_of parses each default_value as Python writes it; the other two build tuples in the
 * table's order for _native.
 */
#include "python/module/connect_option_table.hpp"

#include <string_view>

namespace pelorin::python {

PyObject* default_of(const ConnectOption& option) {
  const std::string_view text = option.default_value;
  if (text == "None" || text == "True" || text == "False") {
    PyObject* constant = text == "None" ? Py_None : text == "True" ? Py_True : Py_False;
    Py_INCREF(constant);
    return constant;
  }
  // A '.', 'e' or 'E' marks a float: "10.0" gives 10.0, while "67108864" falls through to a
  // base-10 int.
  if (text.find_first_of(".eE") != std::string_view::npos) {
    const double value = PyOS_string_to_double(option.default_value, nullptr, PyExc_ValueError);
    if (value == -1.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(value);
  }
  return PyLong_FromString(option.default_value, nullptr, 10);
}

PyObject* connect_option_tuple() {
  Ref options = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kConnectOptionCount)));
  if (!options) return nullptr;
  for (std::size_t i = 0; i < kConnectOptionCount; ++i) {
    const ConnectOption& option = kConnectOptions[i];
    // "N" takes over the new reference default_of returns, so no separate release follows.
    PyObject* entry = Py_BuildValue("(ssNs)", option.name, option.type, default_of(option), option.doc);
    if (!entry) return nullptr;
    PyTuple_SET_ITEM(options.get(), static_cast<Py_ssize_t>(i), entry);
  }
  return options.release();
}

PyObject* reconnect_option_names() {
  Ref names = Ref::steal(PyList_New(0));
  if (!names) return nullptr;
  for (const auto& option : kConnectOptions) {
    // Only the options of reconnecting, which the blocking connect does not take.
    if (option.use != OptionUse::reconnecting) continue;
    Ref name = Ref::steal(PyUnicode_FromString(option.name));
    if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
  }
  return PyList_AsTuple(names.get());
}

}  // namespace pelorin::python
