#include "python/module/exit_hook.hpp"

#include "core/runtime/runtime.hpp"
#include "python/module/log_forwarder.hpp"
#include "python/state/module_state.hpp"

namespace pelorin::python {

namespace {

PyObject* stop_runtime_at_exit(PyObject*, PyObject*) {
  // Runtime threads that wait for the GIL now get it once it is released
  // below, finish their step and are joined; after that none takes it.
  Py_BEGIN_ALLOW_THREADS
  runtime::shutdown();
  Py_END_ALLOW_THREADS
  // The runtime logs no more: the forwarding thread hands on what it has
  // and ends.
  stop_forwarding_logs();
  Py_RETURN_NONE;
}

PyMethodDef stop_runtime_at_exit_def = {"_stop_runtime", stop_runtime_at_exit, METH_NOARGS,
                                        nullptr};

}  // namespace

int install_exit_hook() {
  auto& st = state();
  if (st.exit_hook_installed) return 0;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Ref hook = Ref::steal(PyCFunction_New(&stop_runtime_at_exit_def, nullptr));
  if (!hook) return -1;
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!registered) return -1;
  st.exit_hook_installed = true;
  return 0;
}

}  // namespace pelorin::python
