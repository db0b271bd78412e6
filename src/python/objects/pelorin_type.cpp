#include "python/objects/pelorin_type.hpp"

#include <new>
#include <string>

#include "core/client/token_redactor.hpp"
#include "python/capi/compat.hpp"
#include "python/objects/classes.hpp"
#include "python/objects/errors.hpp"
#include "python/state/fork_generation.hpp"
#include "python/state/module_state.hpp"

namespace pelorin::python {

namespace {

struct PelorinObject {
  PyObject_HEAD
  GuardedPelorin inner;
  // Closing and watching the connection, apart from the facade's turns.
  client::ConnectionHandle connection;
  // The process generation (fork_generation.hpp) that opened the connection.
  unsigned generation;
  // The URL as repr() shows it: no userinfo, query or fragment.
  std::string url;
  // close() was called: the closing goes on without the object. Zeroed by
  // tp_alloc.
  bool close_called;
};

PyDoc_STRVAR(pelorin_doc, "A remote Pelorin system");

// An open connection dropped without close() is a leak of the caller's, as
// an unclosed asyncio transport is: say so with a ResourceWarning (shown only
// where warnings are on). Not at interpreter exit, and not for an object
// inherited through fork(), whose connection is the parent's. The warning
// names no source object: a recorded warning (pytest, catch_warnings) would
// keep the object, and with it the connection, alive.
void pelorin_finalize(PyObject* self) {
  if (reinterpret_cast<PelorinObject*>(self)->close_called || interpreter_finalizing() ||
      !pelorin_owns_connection(self) || pelorin_connection(self).closed()) {
    return;
  }
  Ref pending = PyErr_Occurred() ? take_error() : Ref();
  if (PyErr_ResourceWarning(nullptr, 1, "unclosed %R", self) < 0) PyErr_WriteUnraisable(self);
  restore_error(std::move(pending));
}

void pelorin_dealloc(PyObject* self) {
  // Nothing the finalizer calls keeps the object; should it be revived all
  // the same, it lives on.
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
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
  object->url.~basic_string();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* pelorin_get_closed(PyObject* self, void*) {
  // An inherited connection is the parent's: unusable here.
  return PyBool_FromLong(!pelorin_owns_connection(self) || pelorin_connection(self).closed());
}

// <Pelorin ws://127.0.0.1:8080/path open>
PyObject* pelorin_repr(PyObject* self) {
  const std::string& url = reinterpret_cast<PelorinObject*>(self)->url;
  bool closed = !pelorin_owns_connection(self) || pelorin_connection(self).closed();
  return PyUnicode_FromFormat("<Pelorin %s %s>", url.c_str(), closed ? "closed" : "open");
}

PyGetSetDef pelorin_getset[] = {
    {"closed", pelorin_get_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* pelorin_class_with(PyMethodDef* methods) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(pelorin_doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(pelorin_dealloc)},
      {Py_tp_finalize, reinterpret_cast<void*>(pelorin_finalize)},
      {Py_tp_methods, methods},
      {Py_tp_getset, pelorin_getset},
      {Py_tp_repr, reinterpret_cast<void*>(pelorin_repr)},
      {0, nullptr},
  };
  // A class of the module (its __module__); no dict and no weak references.
  PyType_Spec spec = {"pelorin_remote.Pelorin", sizeof(PelorinObject), 0, Py_TPFLAGS_DEFAULT, slots};
  return make_class(state().pelorin_type, spec, ClassKind::public_class);
}

PyObject* new_pelorin_of(PyObject* type_object, GuardedPelorin inner, std::string url) {
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* object = reinterpret_cast<PelorinObject*>(self);
  new (&object->connection) client::ConnectionHandle(inner->connection());
  new (&object->inner) GuardedPelorin(std::move(inner));
  new (&object->url) std::string(std::move(url));
  object->generation = fork_generation();
  return self;
}

std::string shown_url(std::string_view url, std::string_view token) {
  // Query and fragment may carry secrets of the caller's; the path stays.
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::string shown;
  auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    shown.assign(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  shown.append(rest);
  return client::TokenRedactor(token, "[redacted]").apply(std::move(shown));
}

void pelorin_hide_in_url(PyObject* self, std::string_view token) {
  std::string& url = reinterpret_cast<PelorinObject*>(self)->url;
  url = client::TokenRedactor(token, "[redacted]").apply(url);
}

const GuardedPelorin& pelorin_inner(PyObject* self) noexcept {
  return reinterpret_cast<PelorinObject*>(self)->inner;
}

const client::ConnectionHandle& pelorin_connection(PyObject* self) noexcept {
  return reinterpret_cast<PelorinObject*>(self)->connection;
}

void pelorin_note_close(PyObject* self) noexcept { reinterpret_cast<PelorinObject*>(self)->close_called = true; }

bool pelorin_owns_connection(PyObject* self) noexcept {
  return reinterpret_cast<PelorinObject*>(self)->generation == fork_generation();
}

}  // namespace pelorin::python
