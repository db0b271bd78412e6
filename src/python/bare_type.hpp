#pragma once
// Classes whose type name has no module part ("Pelorin"): CPython warns
// (DeprecationWarning) when it makes one, and a program run with -W error
// could then not import the module. The warning is silenced for that one
// call.

#include "python/ref.hpp"

namespace pelorin::python {

// PyType_FromSpec without the warning about the missing module name. A new
// reference, or null with the Python error set.
PyObject* type_from_bare_spec(PyType_Spec* spec) noexcept;

}  // namespace pelorin::python
