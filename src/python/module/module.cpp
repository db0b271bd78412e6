// pelorin_remote._native, the native part of the package pelorin_remote: its
// one exported symbol, the init function, which adds connect, Pelorin,
// PelorinError and its kinds, and the result classes. The package's
// __init__ re-exports them.

#include "python/bridge/call.hpp"
#include "python/module/connect.hpp"
#include "python/module/connect_option_table.hpp"
#include "python/objects/error_kinds.hpp"
#include "python/objects/errors.hpp"
#include "python/module/exit_hook.hpp"
#include "python/module/log_forwarder.hpp"
#include "python/module/operation_catalogue.hpp"
#include "python/state/module_state.hpp"
#include "python/module/pelorin_class.hpp"
#include "python/operations/results.hpp"

namespace pelorin::python {

namespace {

PyDoc_STRVAR(module_doc,
             "The native part of pelorin_remote: import pelorin_remote, which re-exports what is public.");

// What pickles name: the package, where the functions below are found, so
// that a pickle does not depend on where the package keeps its native part.
constexpr const char* public_module = "pelorin_remote";

PyMethodDef restore_error_def = {"_restore_error", restore_pelorin_error, METH_VARARGS, nullptr};
PyMethodDef restore_result_def = {"_restore_result", operations::restore_result, METH_VARARGS, nullptr};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "pelorin_remote._native",
    module_doc,
    0,  // no per-module state: the process-wide state lives in ModuleState
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Adds `value` as module attribute `name` and appends the name to __all__.
int add_exported(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  PyObject* all = PyDict_GetItemString(PyModule_GetDict(module), "__all__");  // borrowed
  if (!all) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list || PyModule_AddObject(module, "__all__", list.get()) < 0) return -1;
    all = list.release();  // now owned by the module
  }
  Ref entry = Ref::steal(PyUnicode_FromString(name));
  if (!entry) return -1;
  Py_INCREF(value);
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_DECREF(value);
    return -1;
  }
  return PyList_Append(all, entry.get());
}

// Adds `value` as module attribute `name`, outside __all__.
int add_attribute(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  Py_INCREF(value);
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_DECREF(value);
    return -1;
  }
  return 0;
}

PyObject* initialise() {
  Ref module = Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  auto& st = state();
  if (st.initialised) {
    PyErr_SetString(PyExc_ImportError,
                    "pelorin_remote can be initialised only once per interpreter process");
    return nullptr;
  }
  Ref module_name = Ref::steal(PyModule_GetNameObject(module.get()));
  if (!module_name) return nullptr;
  Ref package_name = Ref::steal(PyUnicode_FromString(public_module));
  if (!package_name) return nullptr;
  Ref connect = Ref::steal(PyCFunction_NewEx(&connect_def, module.get(), module_name.get()));
  if (add_exported(module.get(), "connect", connect.get()) < 0) return nullptr;
  if (add_exported(module.get(), "Pelorin", pelorin_class()) < 0) return nullptr;
  if (add_exported(module.get(), "PelorinError", pelorin_error_class()) < 0) return nullptr;
  if (add_kind_classes(module.get(), add_exported) < 0) return nullptr;
  if (add_exported(module.get(), "PelorinSystemInfo", operations::system_info_class()) < 0) return nullptr;
  if (add_exported(module.get(), "Script", operations::script_class()) < 0) return nullptr;
  if (add_exported(module.get(), "PlayingSequence", operations::playing_sequence_class()) < 0) return nullptr;
  // Outside __all__, for a program to name what a fault of the module raises.
  if (add_attribute(module.get(), "InternalError", internal_error_class()) < 0) return nullptr;
  if (add_attribute(module.get(), "OperationCrashError", operation_crash_error_class()) < 0) return nullptr;
  // Outside __all__: what unpickling a PelorinError calls.
  Ref restore = Ref::steal(PyCFunction_NewEx(&restore_error_def, module.get(), package_name.get()));
  if (!restore || PyModule_AddObject(module.get(), "_restore_error", restore.get()) < 0) return nullptr;
  restore.release();  // the module has it now
  // Outside __all__: what unpickling a result calls.
  Ref restore_result = Ref::steal(PyCFunction_NewEx(&restore_result_def, module.get(), package_name.get()));
  if (!restore_result || PyModule_AddObject(module.get(), "_restore_result", restore_result.get()) < 0) {
    return nullptr;
  }
  restore_result.release();  // the module has it now
  // Outside __all__: connect()'s options, for the package's docstring and checks.
  Ref connect_options = Ref::steal(connect_option_tuple());
  if (add_attribute(module.get(), "_connect_options", connect_options.get()) < 0) return nullptr;
  Ref reconnect_options = Ref::steal(reconnect_option_names());
  if (add_attribute(module.get(), "_reconnect_options", reconnect_options.get()) < 0) return nullptr;
  // Outside __all__: the operations, for the package's blocking API, stub,
  // command-line tool and testing kit.
  Ref operations = Ref::steal(operation_catalogue());
  if (add_attribute(module.get(), "_operations", operations.get()) < 0) return nullptr;
  if (PyModule_AddStringConstant(module.get(), "__version__", PELORIN_VERSION) < 0) return nullptr;
  if (install_logging() < 0) return nullptr;
  // Interpreter exit must stop the runtime while the interpreter is whole.
  if (install_exit_hook() < 0) return nullptr;
  st.initialised = true;
  return module.release();
}

}  // namespace

}  // namespace pelorin::python

PyMODINIT_FUNC PyInit__native() {
  return pelorin::python::guard_entry([] { return pelorin::python::initialise(); });
}
