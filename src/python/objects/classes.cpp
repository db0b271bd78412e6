#include "python/objects/classes.hpp"

#include <vector>

#include "python/capi/compat.hpp"
#include "python/objects/errors.hpp"

namespace pelorin::python {

namespace {

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

// PyType_FromSpec for a name without a module part, which CPython warns
// about (DeprecationWarning): a program run with -W error could not import
// the module. The warning is silenced for that one call.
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
  Ref error = type ? Ref() : take_error();
  Ref exited = Ref::steal(
      PyObject_CallMethod(saved.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!exited) {
    Py_XDECREF(type);
    return nullptr;
  }
  restore_error(std::move(error));
  return type;
}

}  // namespace

PyObject* make_class(PyObject*& slot, const PyType_Spec& spec, ClassKind kind) noexcept {
  if (slot) return slot;
  return guard_entry([&]() -> PyObject* {
    std::vector<PyType_Slot> slots;
    for (const PyType_Slot* s = spec.slots; s->slot != 0; ++s) slots.push_back(*s);
    PyType_Spec made = spec;
    if (kind == ClassKind::public_class) {
      slots.push_back({Py_tp_new, reinterpret_cast<void*>(no_constructor)});
    }
#if PY_VERSION_HEX >= 0x030A0000
    if (kind == ClassKind::internal_class) made.flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
    slots.push_back({0, nullptr});
    made.slots = slots.data();
    // No BASETYPE flag anywhere: none of the classes can be subclassed.
    PyObject* type = kind == ClassKind::public_class ? type_from_bare_spec(&made) : PyType_FromSpec(&made);
    if (!type) return nullptr;
#if PY_VERSION_HEX < 0x030A0000
    // 3.9 has no flag for it: without tp_new the class can't be called.
    if (kind == ClassKind::internal_class) reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
#endif
    slot = type;
    return slot;
  });
}

}  // namespace pelorin::python
