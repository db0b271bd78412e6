#include "python/module/log_forwarder.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/log/log.hpp"
#include "core/log/observer.hpp"
#include "core/sync/fork_guard.hpp"
#include "python/module/log_record.hpp"
#include "python/module/observed_event.hpp"
#include "python/objects/errors.hpp"
#include "python/state/module_state.hpp"

namespace pelorin::python {

namespace detail {

// Lines on their way from the runtime's threads to the forwarding thread.
struct LogQueue {
  // Beyond this many waiting lines, new ones are counted and dropped: a
  // runtime thread never waits for Python.
  static constexpr std::size_t kCapacity = 10000;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<CoreLine> lines;
  std::deque<log::Event> events;  // for the observer, bounded as the lines are
  std::size_t dropped = 0;
  bool stopping = false;

  void push(const log::Record& record) {
    {
      std::lock_guard lock(mutex);
      if (lines.size() >= kCapacity) {
        ++dropped;
        return;
      }
      lines.emplace_back(record);
    }
    wake.notify_one();
  }

  void push(const log::Event& event) {
    {
      std::lock_guard lock(mutex);
      if (events.size() >= kCapacity) return;  // metrics and traces fall behind, never a call
      events.push_back(event);
    }
    wake.notify_one();
  }
};

}  // namespace detail

namespace {

using detail::LogQueue;

// The forwarding, GIL held: the queue of core log lines on their way to the
// logger, the thread that forwards them (joined at exit), whether the
// core's log sink feeds that queue, and the Python callable that the
// observed events go to, once installed (then the core's observer feeds the
// queue too).
struct Forwarding {
  std::shared_ptr<LogQueue> queue;
  PyObject* thread = nullptr;
  bool sink_installed = false;
  PyObject* observer = nullptr;
};

Forwarding& forwarding() noexcept {
  // Never destroyed, like the module's state.
  static Forwarding* instance = [] {
    auto* created = new Forwarding;
    // The parent's forwarding is left behind: its thread did not survive
    // the fork, and the queue is leaked (its lock may be held by a thread
    // that did not survive either). The next connect() starts afresh.
    sync::guard_across_fork(nullptr, [created] {
      log::forget_sink_after_fork();
      log::forget_observer_after_fork();
      created->observer = nullptr;  // leaked, as the queue is
      static_cast<void>(new (std::nothrow) std::shared_ptr<LogQueue>(std::move(created->queue)));
      created->queue.reset();
      created->thread = nullptr;
      created->sink_installed = false;
    });
    return created;
  }();
  return *instance;
}

constexpr int kTrace = 5;

// Takes a snapshot of the levels the logger is enabled for into the core's
// filter. GIL held; 0, or -1 with the Python error set.
//
// Neither this nor the forwarding thread's other steps are noexcept or
// catch everything: a call into Python may let the GIL go, and at
// interpreter exit CPython ends a daemon thread that takes it again by
// unwinding its stack, which must pass.
int refresh_levels(const std::shared_ptr<LogQueue>& queue) {
  auto& fw = forwarding();
  int most_verbose = -1;
  for (int level = 0; level < 5; ++level) {
    Ref enabled =
        Ref::steal(PyObject_CallMethod(state().logger, "isEnabledFor", "i", python_level(static_cast<log::Level>(level))));
    if (!enabled) return -1;
    int yes = PyObject_IsTrue(enabled.get());
    if (yes < 0) return -1;
    if (yes) most_verbose = level;
  }
  return guard_entry([&]() -> int {
    if (most_verbose < 0) {
      if (fw.sink_installed) log::set_sink({});
      fw.sink_installed = false;
    } else if (!fw.sink_installed) {
      log::set_sink([queue](const log::Record& record) { queue->push(record); }, static_cast<log::Level>(most_verbose));
      fw.sink_installed = true;
    } else {
      log::set_max_level(static_cast<log::Level>(most_verbose));
    }
    return 0;
  });
}

// Hands a batch of events to the observer, as one list. GIL held.
void emit_events(const std::deque<log::Event>& events) {
  PyObject* observer = forwarding().observer;
  if (events.empty() || !observer) return;
  Ref batch = Ref::steal(PyList_New(0));
  if (!batch) return PyErr_WriteUnraisable(nullptr);
  for (const log::Event& event : events) {
    Ref item = event_tuple(event);
    if (!item || PyList_Append(batch.get(), item.get()) < 0) return PyErr_WriteUnraisable(observer);
  }
  Ref handled = Ref::steal(PyObject_CallOneArg(observer, batch.get()));
  if (!handled) PyErr_WriteUnraisable(observer);
}

// Hands a batch of lines to the logger. GIL held.
void emit(const std::deque<CoreLine>& lines, std::size_t dropped) {
  PyObject* logger = state().logger;
  for (const CoreLine& line : lines) {
    if (handle_core_line(logger, line) < 0) PyErr_WriteUnraisable(logger);
  }
  if (dropped > 0) {
    CoreLine warning(log::Level::warn, std::to_string(dropped) + " log lines dropped: the logging thread fell behind",
                     "forward");
    if (handle_core_line(logger, warning) < 0) PyErr_WriteUnraisable(logger);
  }
}

// The forwarding thread's body: waits without the GIL for lines (or a
// second), forwards them, refreshes the level snapshot, until stopped.
PyObject* forward(PyObject*, PyObject*) {
  {
    std::shared_ptr<LogQueue> queue = forwarding().queue;
    while (queue) {
      std::deque<CoreLine> lines;
      std::deque<log::Event> events;
      std::size_t dropped = 0;
      bool stopping = false;
      Py_BEGIN_ALLOW_THREADS
      {
        std::unique_lock lock(queue->mutex);
        queue->wake.wait_for(lock, std::chrono::seconds(1),
                             [&] { return !queue->lines.empty() || !queue->events.empty() || queue->stopping; });
        lines.swap(queue->lines);
        events.swap(queue->events);
        dropped = std::exchange(queue->dropped, 0);
        stopping = queue->stopping;
      }
      Py_END_ALLOW_THREADS
      emit(lines, dropped);
      emit_events(events);
      // Stopped, or left behind by a start that failed half-way.
      if (stopping || queue != forwarding().queue) break;
      if (refresh_levels(queue) < 0) PyErr_WriteUnraisable(nullptr);
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef forward_def = {"_forward_logs", forward, METH_NOARGS, nullptr};

int start_forwarding_thread() {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!threading) return -1;
  Ref target = Ref::steal(PyCFunction_New(&forward_def, nullptr));
  Ref thread_class = Ref::steal(PyObject_GetAttrString(threading.get(), "Thread"));
  Ref arguments = Ref::steal(PyTuple_New(0));
  Ref keywords = Ref::steal(Py_BuildValue("{sOsssO}", "target", target.get(), "name", "pelorin_remote logging",
                                          "daemon", Py_True));
  if (!target || !thread_class || !arguments || !keywords) return -1;
  Ref thread = Ref::steal(PyObject_Call(thread_class.get(), arguments.get(), keywords.get()));
  if (!thread) return -1;
  Ref started = Ref::steal(PyObject_CallMethod(thread.get(), "start", nullptr));
  if (!started) return -1;
  forwarding().thread = thread.release();
  return 0;
}

// Undoes a start that failed part of the way: the sink stops feeding the
// queue, a thread that did start ends, and the next connect starts afresh.
// GIL held; keeps the Python error.
void abandon_forwarding() {
  auto& fw = forwarding();
  if (fw.sink_installed) log::set_sink({});
  fw.sink_installed = false;
  if (fw.observer) log::set_observer({});
  Py_CLEAR(fw.observer);
  std::shared_ptr<LogQueue> queue = std::move(fw.queue);
  {
    std::lock_guard lock(queue->mutex);
    queue->stopping = true;
  }
  queue->wake.notify_all();
}

}  // namespace

int install_logging() {
  return guard_entry([&]() -> int {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) return -1;
    Ref named = Ref::steal(PyObject_CallMethod(logging.get(), "addLevelName", "is", kTrace, "TRACE"));
    if (!named) return -1;
    auto& st = state();
    if (!st.logger) {
      st.logger = PyObject_CallMethod(logging.get(), "getLogger", "s", "pelorin_remote");
      if (!st.logger) return -1;
    }
    Ref handler = Ref::steal(PyObject_CallMethod(logging.get(), "NullHandler", nullptr));
    Ref added = handler ? Ref::steal(PyObject_CallMethod(st.logger, "addHandler", "O", handler.get())) : Ref();
    return added ? 0 : -1;
  });
}

int forward_logs() {
  if (!state().logger) return 0;
  auto& fw = forwarding();
  if (fw.queue) return refresh_levels(fw.queue);
  // The queue first: the thread takes it from there.
  fw.queue = std::make_shared<LogQueue>();
  try {
    if (refresh_levels(fw.queue) == 0 && start_forwarding_thread() == 0) return 0;
  } catch (...) {
    abandon_forwarding();
    throw;
  }
  abandon_forwarding();
  return -1;
}

int observe_if_asked() {
  auto& fw = forwarding();
  if (fw.observer || !fw.queue) return 0;
  // Asked of the package at each connect until it gives an observer: the
  // application may set up its telemetry after importing this module.
  Ref hook = Ref::steal(PyImport_ImportModule("pelorin_remote._otel"));
  if (!hook) return -1;
  Ref observer = Ref::steal(PyObject_CallMethod(hook.get(), "install", nullptr));
  if (!observer) return -1;
  if (observer.get() == Py_None) return 0;
  return guard_entry([&]() -> int {
    std::shared_ptr<LogQueue> queue = fw.queue;
    log::set_observer([queue](const log::Event& event) { queue->push(event); });
    fw.observer = observer.release();
    return 0;
  });
}

void stop_forwarding_logs() {
  auto& fw = forwarding();
  auto queue = fw.queue;
  if (!queue) return;
  {
    std::lock_guard lock(queue->mutex);
    queue->stopping = true;
  }
  queue->wake.notify_all();
  // Ended while the interpreter is whole: a daemon thread still running at
  // finalisation would be cut off mid-way (and its memory left behind).
  if (PyObject* thread = std::exchange(fw.thread, nullptr)) {
    Ref joined = Ref::steal(PyObject_CallMethod(thread, "join", "d", 1.0));
    if (!joined) PyErr_WriteUnraisable(thread);
    Py_DECREF(thread);
  }
}

}  // namespace pelorin::python
