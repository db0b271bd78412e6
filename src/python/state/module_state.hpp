#pragma once
// The module's process-wide Python state: the type objects and the few
// Python objects that the hot paths reuse. One instance per process, made on
// first use and never destroyed (runtime threads may still refer to it while
// the interpreter shuts down).
//
// GIL held: every field is read and written with the GIL held, and by
// nothing else. What threads use without the GIL lives with the subsystem
// that uses it, with its own guard: the fork count (fork_generation.hpp),
// the calls waiting to start (start_queue.cpp), the references released
// later (deferred_release.cpp) and the log lines on their way to Python
// (log_forwarder.cpp).

#include "python/capi/ref.hpp"

#include <array>
#include <memory>
#include <unordered_map>

namespace pelorin::python {

namespace detail {
class DeliveryQueue;
}

struct ModuleState {
  // Set once the module has been initialised; a second initialisation of
  // this process fails.
  bool initialised = false;
  bool exit_hook_installed = false;

  // Classes, each made on its first use and kept for the life of the process.
  PyObject* pelorin_error = nullptr;
  PyObject* internal_error = nullptr;
  PyObject* operation_crash_error = nullptr;
  std::array<PyObject*, 8> kind_classes{};  // by ErrorKind (error_kinds.cpp)
  PyObject* pelorin_type = nullptr;
  PyObject* cancel_forwarder_type = nullptr;
  PyObject* result_setter_type = nullptr;
  PyObject* system_info_type = nullptr;
  PyObject* script_type = nullptr;
  PyObject* playing_sequence_type = nullptr;

  // The logger "pelorin_remote" (log_forwarder.cpp).
  PyObject* logger = nullptr;

  // asyncio.get_running_loop, looked up once.
  PyObject* get_running_loop = nullptr;
  // Interned method names and the keyword-name tuple ("context",).
  PyObject* str_done = nullptr;
  PyObject* str_set_result = nullptr;
  PyObject* str_set_exception = nullptr;
  PyObject* str_add_done_callback = nullptr;
  PyObject* str_remove_done_callback = nullptr;
  PyObject* str_create_future = nullptr;
  PyObject* str_add_reader = nullptr;
  PyObject* str_call_soon_threadsafe = nullptr;
  PyObject* context_kwnames = nullptr;

  // The delivery queue of each event loop, keyed by the loop object. A
  // queue lives while its loop watches it, or while it has calls; it knows
  // its loop, so a later object at the same address is told apart. A
  // forked child starts with none: the parent's queues stay the parent's.
  std::unordered_map<PyObject*, std::weak_ptr<detail::DeliveryQueue>> delivery_queues;
  std::size_t delivery_queues_swept_at = 0;
};

ModuleState& state() noexcept;

}  // namespace pelorin::python
