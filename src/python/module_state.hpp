#pragma once
// The module's process-wide state: the Python type objects and the few
// Python objects that the hot paths reuse. One instance per process, made on
// first use and never destroyed (runtime threads may still refer to it while
// the interpreter shuts down). Every field is used with the GIL held, but
// for three that runtime threads use without it: `generation` (atomic), and
// `starts` and `deferred`, each guarded by a mutex of its own.

#include "python/ref.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace pelorin::python {

namespace detail {
class DeliveryQueue;
struct LogQueue;
class PendingStart;
class StartWaker;
}

struct ModuleState {
  // Counts fork()s into a child process. What the bridge made before the
  // fork (delivery queues, calls) belongs to the parent's runtime and is left
  // alone in the child, whose locks it may hold for ever.
  std::atomic<unsigned> generation{0};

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

  // The logger "pelorin_remote", the queue of core log lines on their way
  // to it, and whether the core's log sink feeds that queue
  // (log_forwarder.cpp).
  PyObject* logger = nullptr;
  std::shared_ptr<detail::LogQueue> log_queue;
  PyObject* log_thread = nullptr;  // the forwarding thread, joined at exit
  bool log_sink_installed = false;

  // asyncio.get_running_loop, looked up once.
  PyObject* get_running_loop = nullptr;
  // Interned method names and the keyword-name tuple ("context",).
  PyObject* str_cancelled = nullptr;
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
  // its loop, so a later object at the same address is told apart.
  std::unordered_map<PyObject*, std::weak_ptr<detail::DeliveryQueue>> delivery_queues;
  std::size_t delivery_queues_swept_at = 0;

  // Calls waiting for a runtime thread to start their workers, the runtime
  // that has been woken to start them (null when none is), and that
  // runtime's wake-up descriptor (start_queue.cpp; never freed).
  struct Starts {
    std::mutex mutex;
    std::vector<detail::PendingStart*> pending;  // owned
    void* woken = nullptr;
    detail::StartWaker* waker = nullptr;
  } starts;

  // References dropped by threads without the GIL, released by
  // release_deferred().
  struct Deferred {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    std::atomic<bool> pending{false};
  } deferred;
};

ModuleState& state() noexcept;

}  // namespace pelorin::python
