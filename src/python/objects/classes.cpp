#include "python/objects/classes.hpp"

#include <vector>

#include "python/objects/errors.hpp"

namespace pelorin::python {

namespace {

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

}  // namespace

PyObject* make_class(PyObject*& slot, const PyType_Spec& spec, ClassKind kind) {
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
    PyObject* type = PyType_FromSpec(&made);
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
