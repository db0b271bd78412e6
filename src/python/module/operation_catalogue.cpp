/*
 * Builds _native._operations from the compile-time catalogue. entries expands over the descriptor
 * types of the OperationList, entry<D> makes one dict from each descriptor's static members, and
 * text_tuple turns its lists of names into tuples of str. Each function returns a new reference,
 * or null with the Python error set. On failure, what was built so far is released through Ref.
 */
#include "python/module/operation_catalogue.hpp"

#include <string_view>
#include <type_traits>

#include "core/operations/catalogue.hpp"
#include "python/operations/results.hpp"

namespace pelorin::python {
namespace {

PyObject* text(std::string_view value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

template <class Texts>
PyObject* text_tuple(const Texts& values) {
  // The tuple is sized by values.size(), so iterating values must yield exactly that many items
  // for every slot to be filled.
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!tuple) return nullptr;
  Py_ssize_t i = 0;
  for (std::string_view value : values) {
    PyObject* item = text(value);
    if (!item) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), i++, item);
  }
  return tuple.release();
}

// Sets `key` to `value` (a new reference, or null with the error set).
bool put(PyObject* dict, const char* key, PyObject* value) {
  // put takes over `value` even when it fails. That lets callers pass text(...) inline, and a null
  // from a failed text() simply returns false.
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

template <class Descriptor>
PyObject* entry() {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* result = operations::result_class(std::type_identity<typename Descriptor::Record>{});
  if (!result) return nullptr;
  // put steals its value, so the class gets a reference of its own before it goes into the dict.
  Py_INCREF(result);
  // The && chain stops at the first failed put, so later texts are never made and nothing leaks.
  bool ok = put(dict.get(), "name", text(Descriptor::name)) &&
            put(dict.get(), "parameters", text_tuple(Descriptor::parameters)) &&
            put(dict.get(), "result", result) && put(dict.get(), "summary", text(Descriptor::summary)) &&
            put(dict.get(), "returns", text(Descriptor::returns)) &&
            put(dict.get(), "document", text(Descriptor::Query::document)) &&
            put(dict.get(), "command", text(Descriptor::command)) &&
            put(dict.get(), "command_summary", text(Descriptor::command_summary)) &&
            put(dict.get(), "command_description", text(Descriptor::command_description)) &&
            put(dict.get(), "parameter_help", text_tuple(Descriptor::parameter_help));
  return ok ? dict.release() : nullptr;
}

template <class... Descriptors>
PyObject* entries(pelorin::operations::OperationList<Descriptors...>) {
  Ref tuple = Ref::steal(PyTuple_New(sizeof...(Descriptors)));
  if (!tuple) return nullptr;
  Py_ssize_t i = 0;
  // The fold over && runs the lambdas in catalogue order and stops at the first failure. i
  // advances only on success, so each slot matches its descriptor's position.
  bool ok = ([&] {
    PyObject* item = entry<Descriptors>();
    if (!item) return false;
    PyTuple_SET_ITEM(tuple.get(), i++, item);
    return true;
  }() && ...);
  return ok ? tuple.release() : nullptr;
}

}  // namespace

PyObject* operation_catalogue() { return entries(pelorin::operations::Catalogue{}); }

}  // namespace pelorin::python
