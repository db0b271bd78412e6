#pragma once
// Owning references to Python objects. A Ref is released where it goes out
// of scope, so it may only be dropped by a thread that holds the GIL; what a
// runtime thread must let go of goes through release_later() instead
// (deferred_release.hpp).

#include <utility>

#include "python/capi/interpreter_state.hpp"

namespace pelorin::python {

class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference; null (a failed call) is allowed.
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Adds a reference of its own to a borrowed one.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  // Releasing the old object may run Python code: not noexcept (thread_exit.hpp).
  Ref& operator=(Ref&& other) {
    Ref old(std::exchange(object_, std::exchange(other.object_, nullptr)));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // The release may run Python code (a __del__), which CPython may end by
  // unwinding through here: not noexcept. A thread that finds the
  // interpreter finalizing without the GIL is being so ended, by an unwind
  // that runs this: it leaves the object to the exiting process.
  ~Ref() noexcept(false) {
    if (object_ && (!interpreter_finalizing() || thread_holds_gil())) Py_DECREF(object_);
  }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller (for functions that return a new
  // reference or steal one).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace pelorin::python
