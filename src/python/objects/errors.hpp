#pragma once
// The module's exceptions and the argument binding shared by every function
// and method of the module.

#include "python/capi/ref.hpp"
#include "python/capi/thread_exit.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

namespace pelorin::python {

// Classes, each created once per process on first use. They return a
// borrowed reference, or null with the Python error set.
PyObject* pelorin_error_class();  // "pelorin.PelorinError"

// pelorin_remote._restore_error(*args): PelorinError(*args), for unpickling
// (the class's module, "pelorin", can't be imported). METH_VARARGS.
PyObject* restore_pelorin_error(PyObject* module, PyObject* args);
PyObject* internal_error_class();

// Raises InternalError with the description of a crash of the module's own
// code, or a fixed generic text when there is none.
void raise_internal_error(const char* description);

// Runs an entry point's body so that a C++ exception escaping it becomes
// InternalError instead of ending the process. The body returns a new
// reference (or null) or an int status (-1 on failure). The unwind that
// ends the thread at interpreter exit passes (thread_exit.hpp).
template <class Body>
auto guard_entry(Body&& body) -> decltype(body()) {
  using Returned = decltype(body());
  try {
    return body();
  } catch (const ThreadExit&) {
    throw;
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error(nullptr);
  }
  if constexpr (std::is_pointer_v<Returned>) {
    return nullptr;
  } else {
    return -1;
  }
}

// A function or method as its argument errors name it ("connect()",
// "Pelorin.start_script()"), with its parameters, every one a required,
// positional-or-keyword text.
template <std::size_t N>
struct Signature {
  template <class... Names>
  constexpr explicit Signature(const char* function_name, Names... names)
      : name(function_name), parameters{names...} {}
  const char* name;
  std::array<const char*, N> parameters;
};
template <class... Names>
Signature(const char*, Names...) -> Signature<sizeof...(Names)>;

namespace detail {
bool bind_texts(const char* name, const char* const* parameters, std::size_t count,
                const char* const* optional, std::size_t optional_count, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, std::string* out, PyObject** optional_out);
}

// Binds the arguments of a METH_FASTCALL | METH_KEYWORDS call to the
// parameters and converts each to UTF-8 text. Returns nothing, with TypeError
// (or the UnicodeEncodeError of a lone surrogate) set, when they don't fit.
template <std::size_t N>
std::optional<std::array<std::string, N>> bind_texts(const Signature<N>& signature,
                                                     PyObject* const* args, Py_ssize_t nargs,
                                                     PyObject* kwnames) {
  std::array<std::string, N> texts;
  if (!detail::bind_texts(signature.name, signature.parameters.data(), N, nullptr, 0, args, nargs,
                          kwnames, texts.data(), nullptr)) {
    return std::nullopt;
  }
  return texts;
}

// The same with one optional keyword-only parameter after the texts, named
// `optional`: `optional_value` is the argument given for it (borrowed), or
// null when none was.
template <std::size_t N>
std::optional<std::array<std::string, N>> bind_texts(const Signature<N>& signature, const char* optional,
                                                     PyObject* const* args, Py_ssize_t nargs,
                                                     PyObject* kwnames, PyObject*& optional_value) {
  std::array<std::string, N> texts;
  const char* const optionals[] = {optional};
  optional_value = nullptr;
  if (!detail::bind_texts(signature.name, signature.parameters.data(), N, optionals, 1, args, nargs,
                          kwnames, texts.data(), &optional_value)) {
    return std::nullopt;
  }
  return texts;
}

}  // namespace pelorin::python
