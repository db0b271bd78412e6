#include "python/operations/results.hpp"

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "python/objects/classes.hpp"
#include "python/objects/errors.hpp"
#include "python/state/module_state.hpp"

namespace pelorin::python::operations {

namespace {

// What a Script shows of the core record: its status by the system's name
// for it, or none when the system reported none.
struct ScriptRecord {
  std::optional<std::string> status;
};

const char* status_name(pelorin::ScriptStatus status) {
  switch (status) {
    case pelorin::ScriptStatus::LOADED:
      return "LOADED";
    case pelorin::ScriptStatus::RUNNING:
      return "RUNNING";
    case pelorin::ScriptStatus::ERROR:
      break;
  }
  return "ERROR";
}

// The instance layout of every result class: the record, as C++ values.
template <class Record>
struct ResultObject {
  PyObject_HEAD
  Record record;
};

template <class Record>
Record& record_of(PyObject* self) noexcept {
  return reinterpret_cast<ResultObject<Record>*>(self)->record;
}

template <class>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

// The getter of one text field of a record; an optional text reads as None
// when absent. The results are read-only values: they compare and hash by
// their fields.
template <auto Field>
struct Attribute;

template <class Record, class Value, Value Record::*Field>
struct Attribute<Field> {
  static PyObject* get(PyObject* self, void*) {
    const Value& value = record_of<Record>(self).*Field;
    if constexpr (is_optional<Value>) {
      if (!value) Py_RETURN_NONE;
      return PyUnicode_FromStringAndSize(value->data(), static_cast<Py_ssize_t>(value->size()));
    } else {
      return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
    }
  }

  // Reads the field back from what get() gave (unpickling). False with
  // TypeError set when `value` is not a str (or None, for an optional text).
  static bool put(Record& record, PyObject* value) {
    Value& field = record.*Field;
    if constexpr (is_optional<Value>) {
      if (value == Py_None) {
        field.reset();
        return true;
      }
    }
    if (!PyUnicode_Check(value)) {
      PyErr_Format(PyExc_TypeError, "a result field must be a str, not '%s'", Py_TYPE(value)->tp_name);
      return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return false;
    field = std::string(text, static_cast<std::size_t>(size));
    return true;
  }
};

template <auto Field>
constexpr PyGetSetDef attribute(const char* name) {
  return {name, Attribute<Field>::get, nullptr, nullptr, nullptr};
}

// The values of a result's fields, in the order of its class's attributes:
// a new tuple, or null with the Python error set.
Ref field_values(PyObject* self) {
  const PyGetSetDef* fields = Py_TYPE(self)->tp_getset;
  Py_ssize_t count = 0;
  while (fields[count].name) ++count;
  Ref values = Ref::steal(PyTuple_New(count));
  if (!values) return {};
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* value = fields[i].get(self, fields[i].closure);
    if (!value) return {};
    PyTuple_SET_ITEM(values.get(), i, value);
  }
  return values;
}

// The class name without its module, as __name__ gives it.
const char* bare_name(PyTypeObject* type) noexcept {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

// PelorinSystemInfo(serial='SN-0001', name='Main hall', version='2.4.1')
PyObject* result_repr(PyObject* self) {
  Ref values = field_values(self);
  if (!values) return nullptr;
  const PyGetSetDef* fields = Py_TYPE(self)->tp_getset;
  Ref text = Ref::steal(PyUnicode_FromFormat("%s(", bare_name(Py_TYPE(self))));
  for (Py_ssize_t i = 0; text && i < PyTuple_GET_SIZE(values.get()); ++i) {
    Ref part = Ref::steal(PyUnicode_FromFormat("%s%s=%R", i ? ", " : "", fields[i].name,
                                               PyTuple_GET_ITEM(values.get(), i)));
    text = part ? Ref::steal(PyUnicode_Concat(text.get(), part.get())) : Ref();
  }
  if (!text) return nullptr;
  Ref close = Ref::steal(PyUnicode_FromString(")"));
  return close ? PyUnicode_Concat(text.get(), close.get()) : nullptr;
}

PyObject* result_richcompare(PyObject* self, PyObject* other, int op) {
  if (Py_TYPE(other) != Py_TYPE(self) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  Ref mine = field_values(self);
  Ref theirs = mine ? field_values(other) : Ref();
  if (!theirs) return nullptr;
  return PyObject_RichCompare(mine.get(), theirs.get(), op);
}

Py_hash_t result_hash(PyObject* self) {
  Ref values = field_values(self);
  return values ? PyObject_Hash(values.get()) : -1;
}

PyGetSetDef system_info_attributes[] = {
    attribute<&pelorin::PelorinSystemInfo::serial>("serial"),
    attribute<&pelorin::PelorinSystemInfo::name>("name"),
    attribute<&pelorin::PelorinSystemInfo::version>("version"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef script_attributes[] = {
    attribute<&ScriptRecord::status>("status"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef playing_sequence_attributes[] = {
    attribute<&pelorin::PlayingSequence::id>("id"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The fields of a record from a tuple of their values in attribute order,
// as field_values() gives them. False with TypeError set otherwise.
template <class Record, auto... Fields>
bool read_fields(PyObject* values, Record& record) {
  constexpr auto count = static_cast<Py_ssize_t>(sizeof...(Fields));
  if (!PyTuple_Check(values) || PyTuple_GET_SIZE(values) != count) {
    PyErr_Format(PyExc_TypeError, "a result's fields must be a tuple of %zd values", count);
    return false;
  }
  Py_ssize_t i = 0;
  return (Attribute<Fields>::put(record, PyTuple_GET_ITEM(values, i++)) && ...);
}

// Pickling by value: (pelorin_remote._restore_result, (class, fields)).
PyObject* result_reduce(PyObject* self, PyObject*) {
  Ref values = field_values(self);
  if (!values) return nullptr;
  Ref module = Ref::steal(PyImport_ImportModule("pelorin_remote"));
  Ref restore = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_restore_result")) : Ref();
  if (!restore) return nullptr;
  return Py_BuildValue("(O(OO))", restore.get(), reinterpret_cast<PyObject*>(Py_TYPE(self)), values.get());
}

PyMethodDef result_methods[] = {
    {"__reduce__", result_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

template <class Record>
void result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  record_of<Record>(self).~Record();
  type->tp_free(self);
  Py_DECREF(type);
}

// The class of a record, made on first use into `slot` (in the module
// state). Borrowed; null with the Python error set.
template <class Record>
PyObject* result_class(PyObject*& slot, const char* name, const char* doc, PyGetSetDef* attributes) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc<Record>)},
      {Py_tp_getset, attributes},
      {Py_tp_methods, result_methods},
      {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(result_richcompare)},
      {Py_tp_hash, reinterpret_cast<void*>(result_hash)},
      {0, nullptr},
  };
  // A class of the module; no dict and no weak references.
  PyType_Spec spec = {name, sizeof(ResultObject<Record>), 0, Py_TPFLAGS_DEFAULT, slots};
  return make_class(slot, spec, ClassKind::public_class);
}

template <class Record>
PyObject* new_result(PyObject* type_object, Record&& record) {
  if (!type_object) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&record_of<Record>(self)) Record(std::move(record));
  return self;
}

PyDoc_STRVAR(system_info_doc,
             "The system's identity, as query_system_info() answers: serial, its serial\n"
             "number; name, its name, or None when it has none; version, its software\n"
             "version.");
PyDoc_STRVAR(script_doc,
             "A script as start_script() and stop_script() leave it: status, \"LOADED\",\n"
             "\"RUNNING\" or \"ERROR\" as the system reports it, or None when it reports\n"
             "none.");
PyDoc_STRVAR(playing_sequence_doc,
             "The sequence that play_sequence() started: id, the system's identifier for it.");

PyObject* system_info_type() {
  return result_class<pelorin::PelorinSystemInfo>(state().system_info_type, "pelorin_remote.PelorinSystemInfo",
                                                  system_info_doc, system_info_attributes);
}

PyObject* script_type() {
  return result_class<ScriptRecord>(state().script_type, "pelorin_remote.Script", script_doc, script_attributes);
}

PyObject* playing_sequence_type() {
  return result_class<pelorin::PlayingSequence>(state().playing_sequence_type, "pelorin_remote.PlayingSequence",
                                                playing_sequence_doc, playing_sequence_attributes);
}

// A result of class `type` from its fields, in the order of the class's
// attributes (system_info_attributes etc.).
template <class Record, auto... Fields>
PyObject* restore(PyObject* type, PyObject* values) {
  Record record;
  if (!read_fields<Record, Fields...>(values, record)) return nullptr;
  return new_result(type, std::move(record));
}

}  // namespace

PyObject* system_info_class() { return guard_entry([] { return system_info_type(); }); }
PyObject* script_class() { return guard_entry([] { return script_type(); }); }
PyObject* playing_sequence_class() { return guard_entry([] { return playing_sequence_type(); }); }

PyObject* restore_result(PyObject*, PyObject* args) {
  return guard_entry([&]() -> PyObject* {
    PyObject* cls = nullptr;     // borrowed
    PyObject* values = nullptr;  // borrowed
    if (!PyArg_ParseTuple(args, "OO:_restore_result", &cls, &values)) return nullptr;
    PyObject* system_info = system_info_type();
    PyObject* script = script_type();
    PyObject* playing_sequence = playing_sequence_type();
    if (!system_info || !script || !playing_sequence) return nullptr;
    if (cls == system_info) {
      return restore<pelorin::PelorinSystemInfo, &pelorin::PelorinSystemInfo::serial,
                     &pelorin::PelorinSystemInfo::name, &pelorin::PelorinSystemInfo::version>(cls, values);
    }
    if (cls == script) return restore<ScriptRecord, &ScriptRecord::status>(cls, values);
    if (cls == playing_sequence) return restore<pelorin::PlayingSequence, &pelorin::PlayingSequence::id>(cls, values);
    PyErr_Format(PyExc_TypeError, "_restore_result() needs a result class, not %R", cls);
    return nullptr;
  });
}

PyObject* result_object(pelorin::PelorinSystemInfo&& info) {
  return guard_entry([&]() -> PyObject* { return new_result(system_info_type(), std::move(info)); });
}

PyObject* result_object(pelorin::Script&& script) {
  return guard_entry([&]() -> PyObject* {
    ScriptRecord record;
    if (script.status) record.status = status_name(*script.status);
    return new_result(script_type(), std::move(record));
  });
}

PyObject* result_object(pelorin::PlayingSequence&& sequence) {
  return guard_entry([&]() -> PyObject* { return new_result(playing_sequence_type(), std::move(sequence)); });
}

}  // namespace pelorin::python::operations
