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
  // Closing and watching the connection, apart from the facade's lock.
  client::ConnectionHandle connection;
  // The process generation (see ModuleState) that opened the connection.
  unsigned generation;
};

PyDoc_STRVAR(pelorin_doc, "A remote Pelorin system");

PyObject* pelorin_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

void pelorin_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // May be the last share: the facade goes, and with it the connection.
  // An object inherited through fork() is left alone: dropping its shares
  // would post to the parent's runtime, whose threads and locks did not
  // survive the fork.
  auto* object = reinterpret_cast<PelorinObject*>(self);
  if (pelorin_owns_connection(self)) {
    object->connection.~ConnectionHandle();
    object->inner.~GuardedPelorin();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* pelorin_get_closed(PyObject* self, void*) {
  // An inherited connection is the parent's: unusable here.
  return PyBool_FromLong(!pelorin_owns_connection(self) || pelorin_connection(self).closed());
}

PyGetSetDef pelorin_getset[] = {
    {"closed", pelorin_get_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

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
        {Py_tp_getset, pelorin_getset},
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
  auto* object = reinterpret_cast<PelorinObject*>(self);
  new (&object->connection) client::ConnectionHandle(inner->value.connection());
  new (&object->inner) GuardedPelorin(std::move(inner));
  object->generation = state().generation.load();
  return self;
}

const GuardedPelorin& pelorin_inner(PyObject* self) noexcept {
  return reinterpret_cast<PelorinObject*>(self)->inner;
}

const client::ConnectionHandle& pelorin_connection(PyObject* self) noexcept {
  return reinterpret_cast<PelorinObject*>(self)->connection;
}

bool pelorin_owns_connection(PyObject* self) noexcept {
  return reinterpret_cast<PelorinObject*>(self)->generation == state().generation.load();
}

}  // namespace pelorin::python
