#pragma once
// How the module makes its classes: once per process, on first use, kept in
// the module state.
//
// A public class (Pelorin, the result classes) is a class of the module
// ("pelorin_remote.Pelorin") and cannot be called: "No constructor
// defined". An internal class
// ("pelorin_remote.CancelForwarder") is made only by the bridge and cannot
// be instantiated from Python at all.

#include "python/capi/ref.hpp"

namespace pelorin::python {

enum class ClassKind { public_class, internal_class };

// The class described by `spec` (whose slots name no Py_tp_new), made into
// `slot` unless it is there already. Borrowed; null with the Python error
// set.
PyObject* make_class(PyObject*& slot, const PyType_Spec& spec, ClassKind kind);

}  // namespace pelorin::python
