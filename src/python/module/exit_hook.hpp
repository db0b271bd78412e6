#pragma once
// Interpreter exit with operations in flight: the runtime is stopped and its
// threads joined from an atexit hook, which runs before the interpreter is
// marked as finalizing; from then on no runtime thread takes the GIL.

namespace pelorin::python {

// Registers the hook (once per process). GIL held; 0, or -1 with the Python
// error set.
int install_exit_hook();

}  // namespace pelorin::python
