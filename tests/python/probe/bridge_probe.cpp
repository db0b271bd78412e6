// pelorin_bridge_probe: a test-only extension that drives the awaitable
// bridge with operations of its own, so that tests and the benchmark can
// reach every path of it without a gateway: immediate values, timers,
// expected failures, crashes, failed conversions. Never installed.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/runtime.hpp"
#include "python/bridge/bridge.hpp"
#include "python/bridge/call.hpp"
#include "python/objects/errors.hpp"
#include "python/module/exit_hook.hpp"
#include "python/state/module_state.hpp"

namespace probe {

using namespace pelorin::python;
using boost::asio::awaitable;

struct Counters {
  std::atomic<long> started{0};    // operations that began to run
  std::atomic<long> converted{0};
  std::atomic<long> dropped{0};    // values destroyed without being converted
  std::atomic<long> abandoned{0};  // operations dropped before they finished
  std::atomic<long> finished{0};
};
Counters counters;

// A value that counts its own dropping unconverted.
struct Tracked {
  explicit Tracked(std::string t) : text(std::move(t)) {}
  Tracked(Tracked&& other) noexcept : text(std::move(other.text)), live(std::exchange(other.live, false)) {}
  Tracked& operator=(Tracked&& other) noexcept {
    text = std::move(other.text);
    live = std::exchange(other.live, false);
    return *this;
  }
  ~Tracked() {
    if (live) ++counters.dropped;
  }
  std::string text;
  bool live = true;
};

PyObject* convert_tracked(Tracked&& value) {
  value.live = false;
  ++counters.converted;
  return PyUnicode_FromStringAndSize(value.text.data(), static_cast<Py_ssize_t>(value.text.size()));
}

// Counts an operation frame that goes before it finished.
struct FrameWatch {
  FrameWatch() { ++counters.started; }
  bool done = false;
  ~FrameWatch() { ++(done ? counters.finished : counters.abandoned); }
};

awaitable<void> wait_for(double seconds) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

const char* text_arg(PyObject* args, double* seconds) {
  const char* text = "";
  if (!PyArg_ParseTuple(args, "|ds", seconds, &text)) return nullptr;
  return text;
}

// echo(seconds=0, text=""): the text, after `seconds` (0: at once, without
// suspending).
PyObject* echo(PyObject*, PyObject* args) {
  double seconds = 0;
  const char* text = text_arg(args, &seconds);
  if (!text) return nullptr;
  return guard_entry([&] {
    return spawn_awaitable(
        [seconds, text = std::string(text)]() -> awaitable<Outcome<Tracked>> {
          FrameWatch watch;
          if (seconds > 0) co_await wait_for(seconds);
          watch.done = true;
          co_return Tracked(text);
        },
        convert_tracked);
  });
}

// fail(seconds=0, text=""): PelorinError(text).
PyObject* fail(PyObject*, PyObject* args) {
  double seconds = 0;
  const char* text = text_arg(args, &seconds);
  if (!text) return nullptr;
  return guard_entry([&] {
    return spawn_awaitable(
        [seconds, text = std::string(text)]() -> awaitable<Outcome<Tracked>> {
          if (seconds > 0) co_await wait_for(seconds);
          co_return pelorin::err(pelorin_error(text));
        },
        convert_tracked);
  });
}

// crash(seconds=0, text=""): the operation throws.
PyObject* crash(PyObject*, PyObject* args) {
  double seconds = 0;
  const char* text = text_arg(args, &seconds);
  if (!text) return nullptr;
  return guard_entry([&] {
    return spawn_awaitable(
        [seconds, text = std::string(text)]() -> awaitable<Outcome<Tracked>> {
          if (seconds > 0) co_await wait_for(seconds);
          throw std::runtime_error(text);
        },
        convert_tracked);
  });
}

// unconvertible(): a value whose conversion fails with ValueError.
PyObject* unconvertible(PyObject*, PyObject*) {
  return guard_entry([&] {
    return spawn_awaitable([]() -> awaitable<Outcome<int>> { co_return 1; },
                           [](int&&) -> PyObject* {
                             PyErr_SetString(PyExc_ValueError, "no Python form");
                             return nullptr;
                           });
  });
}

// gil_held(): whether the operation, on its runtime thread, holds the GIL.
PyObject* gil_held(PyObject*, PyObject*) {
  return guard_entry([&] {
    return spawn_awaitable(
        []() -> awaitable<Outcome<bool>> {
          co_await wait_for(0.001);
          co_return PyGILState_Check() != 0;
        },
        [](bool&& held) { return PyBool_FromLong(held); });
  });
}

// A call whose conversion throws, as a delivery step that runs out of
// memory would.
class ThrowingCall final : public detail::Call {
 private:
  const PendingException* failure() const noexcept override { return nullptr; }
  bool has_value() const noexcept override { return true; }
  PyObject* convert() override { throw std::runtime_error("injected failure while converting"); }
};

// three_deliveries_one_throwing(): three futures whose outcomes go to the
// loop in one batch; the middle one's delivery throws. Returns the futures.
PyObject* three_deliveries_one_throwing(PyObject*, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    std::unique_ptr<detail::Call> calls[3];
    boost::asio::io_context* runtime = nullptr;
    Ref futures = Ref::steal(PyTuple_New(3));
    if (!futures) return nullptr;
    for (int i = 0; i < 3; ++i) {
      if (i == 1) {
        calls[i] = std::make_unique<ThrowingCall>();
      } else {
        auto call = std::make_unique<detail::TypedCall<int, PyObject* (*)(int&&)>>(
            [](int&& value) -> PyObject* { return PyLong_FromLong(value); });
        call->outcome.emplace(i);
        calls[i] = std::move(call);
      }
      runtime = detail::prepare(*calls[i]);
      if (!runtime) return nullptr;
      PyTuple_SET_ITEM(futures.get(), i, Ref::borrow(calls[i]->future()).release());
    }
    // Queued while the loop's thread is busy here: one batch.
    for (auto& call : calls) detail::Call::finish(std::move(call), nullptr, *runtime);
    return futures.release();
  });
}

// echo_per_outcome(value): the benchmark's baseline for delivery, a bridge
// without batching: a runtime thread takes the GIL and schedules each
// future's completion with a call_soon_threadsafe of its own.
PyObject* echo_per_outcome(PyObject*, PyObject* value) {
  return guard_entry([&]() -> PyObject* {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return nullptr;
    Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;
    auto context = pelorin::runtime::get();
    if (!context) {
      PyErr_SetString(PyExc_RuntimeError, context.error().c_str());
      return nullptr;
    }
    // Owned by the handler, which lets go of them under the GIL.
    PyObject* owned[] = {loop.release(), Ref::borrow(future.get()).release(), Ref::borrow(value).release()};
    boost::asio::post(**context, [loop = owned[0], target = owned[1], result = owned[2]] {
      PyGILState_STATE gil = PyGILState_Ensure();
      {
        Ref set_result = Ref::steal(PyObject_GetAttrString(target, "set_result"));
        Ref scheduled = set_result ? Ref::steal(PyObject_CallMethod(loop, "call_soon_threadsafe", "OO",
                                                                     set_result.get(), result))
                                   : Ref();
        if (!scheduled) PyErr_Print();
      }
      Py_DECREF(loop);
      Py_DECREF(target);
      Py_DECREF(result);
      PyGILState_Release(gil);
    });
    return future.release();
  });
}

// The counters. Leaves the queue of deferred releases alone, so that tests
// can watch it.
PyObject* stats(PyObject*, PyObject*) {
  return Py_BuildValue("{sl,sl,sl,sl,sl}", "started", counters.started.load(), "converted",
                       counters.converted.load(), "dropped",
                       counters.dropped.load(), "abandoned", counters.abandoned.load(), "finished",
                       counters.finished.load());
}

PyObject* classes(PyObject*, PyObject*) {
  PyObject* pelorin_error = pelorin_error_class();
  PyObject* crash_error = operation_crash_error_class();
  PyObject* internal = internal_error_class();
  if (!pelorin_error || !crash_error || !internal) return nullptr;
  return Py_BuildValue("{sOsOsO}", "PelorinError", pelorin_error, "OperationCrashError",
                       crash_error, "InternalError", internal);
}

// raise_internal(text): an entry point whose body throws.
PyObject* raise_internal(PyObject*, PyObject* args) {
  const char* text = "";
  if (!PyArg_ParseTuple(args, "|s", &text)) return nullptr;
  return guard_entry([&]() -> PyObject* {
    if (*text) throw std::runtime_error(text);
    throw 42;
  });
}

// Binder entry points with one, three and no parameters, named as methods.
template <class Signature>
PyObject* bound_tuple(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  auto texts = bind_texts(signature, args, nargs, kwnames);
  if (!texts) return nullptr;
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(texts->size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < texts->size(); ++i) {
    PyObject* text = PyUnicode_FromStringAndSize((*texts)[i].data(), static_cast<Py_ssize_t>((*texts)[i].size()));
    if (!text) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), text);
  }
  return tuple.release();
}

constexpr Signature bind0_signature("Probe.none()");
constexpr Signature bind1_signature("Probe.one()", "first");
constexpr Signature bind3_signature("Probe.three()", "first", "second", "third");

PyObject* bind0(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bound_tuple(bind0_signature, args, nargs, kwnames);
}
PyObject* bind1(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bound_tuple(bind1_signature, args, nargs, kwnames);
}
PyObject* bind3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return bound_tuple(bind3_signature, args, nargs, kwnames);
}

template <auto F>
PyCFunction fast() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef methods[] = {
    {"echo", echo, METH_VARARGS, nullptr},
    {"fail", fail, METH_VARARGS, nullptr},
    {"crash", crash, METH_VARARGS, nullptr},
    {"unconvertible", unconvertible, METH_NOARGS, nullptr},
    {"gil_held", gil_held, METH_NOARGS, nullptr},
    {"echo_per_outcome", echo_per_outcome, METH_O, nullptr},
    {"three_deliveries_one_throwing", three_deliveries_one_throwing, METH_NOARGS, nullptr},
    {"stats", stats, METH_NOARGS, nullptr},
    {"classes", classes, METH_NOARGS, nullptr},
    {"raise_internal", raise_internal, METH_VARARGS, nullptr},
    {"bind0", fast<bind0>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"bind1", fast<bind1>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"bind3", fast<bind3>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "pelorin_bridge_probe", nullptr, -1, methods,
    nullptr,               nullptr,                nullptr, nullptr,
};

}  // namespace probe

PyMODINIT_FUNC PyInit_pelorin_bridge_probe() {
  PyObject* module = PyModule_Create(&probe::module_def);
  if (!module) return nullptr;
  if (pelorin::python::install_exit_hook() < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
