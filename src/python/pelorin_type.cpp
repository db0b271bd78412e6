#include "python/pelorin_type.hpp"

#include <new>

#include "python/bare_type.hpp"
#include "python/errors.hpp"
#include "python/module_state.hpp"

namespace pelorin::python {

namespace {

struct PelorinObject {
  PyObject_HEAD
  GuardedPelorin inner;
};

PyDoc_STRVAR(pelorin_doc, "A remote Pelorin system");

PyObject* pelorin_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

void pelorin_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // May be the last share: the facade goes, and with it the connection.
  reinterpret_cast<PelorinObject*>(self)->inner.~GuardedPelorin();
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace

std::vector<PyMethodDef>& pelorin_methods() {
  // Filled by static initialisers in other files: must exist before them.
  static std::vector<PyMethodDef> methods;
  return methods;
}

PyObject* pelorin_class() noexcept {
  auto& st = state();
  if (st.pelorin_type) return st.pelorin_type;
  return guard_entry([&]() -> PyObject* {
    // The class keeps pointers into this table for ever.
    static std::vector<PyMethodDef>* table = nullptr;
    if (!table) {
      table = new std::vector<PyMethodDef>(pelorin_methods());
      table->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    }
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(pelorin_doc)},
        {Py_tp_new, reinterpret_cast<void*>(pelorin_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(pelorin_dealloc)},
        {Py_tp_methods, table->data()},
        {0, nullptr},
    };
    // No module prefix in the name; no BASETYPE flag (not subclassable), no
    // dict and no weak references.
    PyType_Spec spec = {"Pelorin", sizeof(PelorinObject), 0, Py_TPFLAGS_DEFAULT, slots};
    st.pelorin_type = type_from_bare_spec(&spec);
    return st.pelorin_type;
  });
}

PyObject* new_pelorin(GuardedPelorin inner) noexcept {
  PyObject* type_object = pelorin_class();
  if (!type_object) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&reinterpret_cast<PelorinObject*>(self)->inner) GuardedPelorin(std::move(inner));
  return self;
}

const GuardedPelorin& pelorin_inner(PyObject* self) noexcept {
  return reinterpret_cast<PelorinObject*>(self)->inner;
}

}  // namespace pelorin::python
