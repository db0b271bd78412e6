/*
 * Builds a type from a spec inside warnings.catch_warnings(), with DeprecationWarning ignored, so
 * the filters are restored afterwards.
 */
#include "python/bare_type.hpp"

#include "python/compat.hpp"

namespace pelorin::python {

PyObject* type_from_bare_spec(PyType_Spec* spec) noexcept {
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  // with warnings.catch_warnings(): warnings.simplefilter("ignore", DeprecationWarning)
  Ref saved = Ref::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!saved) return nullptr;
  Ref entered = Ref::steal(PyObject_CallMethod(saved.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  Ref ignored = Ref::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore",
                                               PyExc_DeprecationWarning));
  PyObject* type = ignored ? PyType_FromSpec(spec) : nullptr;
  // Any error from simplefilter or PyType_FromSpec is set aside, so __exit__ runs with no pending
  // exception, and it is restored afterwards.
  Ref error = type ? Ref() : take_error();
  Ref exited = Ref::steal(
      PyObject_CallMethod(saved.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  // If __exit__ fails, its error replaces the saved one and the new type is released.
  if (!exited) {
    Py_XDECREF(type);
    return nullptr;
  }
  restore_error(std::move(error));
  return type;
}

}  // namespace pelorin::python
