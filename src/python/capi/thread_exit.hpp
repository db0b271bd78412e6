#pragma once
// How CPython ends a thread at interpreter exit. A thread other than the
// exiting one that wants the GIL back once the interpreter finalizes (after
// Py_END_ALLOW_THREADS, in PyGILState_Ensure, or inside any Python code it
// runs, which lets the GIL go now and then) is ended by pthread_exit(): a
// forced unwind of its stack, without the GIL. That unwind must pass every
// frame of the module untouched:
// - a function it can pass is not noexcept (one that is ends the process);
// - a catch-all on its way lets it through first, and does nothing else:
//       try { ... } catch (const ThreadExit&) { throw; } catch (...) { ... }
//   (a catch-all that swallows it ends the process too);
// - nothing on its way touches Python: Ref leaves its object alone then.

#include <cxxabi.h>

namespace pelorin::python {

using ThreadExit = abi::__forced_unwind;

}  // namespace pelorin::python
