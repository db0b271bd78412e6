#pragma once
// The Python methods of each operation of the catalogue
// (core/operations/catalogue.hpp), made from its descriptor: the awaitable
// one, Pelorin.<name>(texts), and the blocking one that pelorin_remote.sync
// wraps, Pelorin._<name>_blocking(texts, timeout, /), each with its
// method-table entry, its docstring and the names its argument errors use.

#include "python/capi/ref.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/operations/catalogue.hpp"
#include "python/bridge/blocking_call.hpp"
#include "python/bridge/call_timeout.hpp"
#include "python/capi/compat.hpp"
#include "python/capi/static_text.hpp"
#include "python/objects/errors.hpp"
#include "python/operations/blocking.hpp"
#include "python/operations/exclusive.hpp"
#include "python/operations/results.hpp"

namespace pelorin::python::operations {

namespace catalogue_detail {

// "_start_script_blocking": the name of an operation's blocking method.
template <class Descriptor>
constexpr void put_blocking_name(std::string& text) {
  text += "_";
  text += Descriptor::name;
  text += "_blocking";
}

// CPython's form of a builtin's docstring, for inspect and help():
// "start_script($self, script_path, <last>)\n--\n\n", then __doc__, made of
// `doc`'s parts. (Appends only, and from literals only: GCC 12 cannot move
// a short string in a constant expression, nor, under UBSan, read another
// constant's storage there.)
template <class Descriptor, bool Blocking, class... Parts>
constexpr std::string with_signature(std::string_view last, Parts... doc) {
  std::string text;
  if constexpr (Blocking) {
    put_blocking_name<Descriptor>(text);
  } else {
    text += Descriptor::name;
  }
  text += "($self";
  for (auto parameter : Descriptor::parameters) {
    text += ", ";
    text += parameter;
  }
  text += ", ";
  text += last;
  text += ")\n--\n\n";
  ((text += std::string_view(doc)), ...);
  return text;
}

template <class Descriptor>
struct AwaitableDoc {
  static constexpr std::string make() {
    return with_signature<Descriptor, false>("*, timeout=None", Descriptor::summary, "\nReturns an awaitable of ",
                                             Descriptor::returns, ".");
  }
};

template <class Descriptor>
struct BlockingName {
  static constexpr std::string make() {
    std::string text;
    put_blocking_name<Descriptor>(text);
    return text;
  }
};

template <class Descriptor>
struct BlockingDoc {
  static constexpr std::string make() {
    return with_signature<Descriptor, true>("timeout, /", Descriptor::name, "(), waited for: returns the ",
                                            Descriptor::result_class, ".");
  }
};

// "Pelorin.start_script()", as argument errors name the method.
template <class Name>
struct Qualified {
  static constexpr std::string make() { return "Pelorin." + std::string(Name::make()) + "()"; }
};
template <class Descriptor>
struct Named {
  static constexpr std::string make() { return std::string(Descriptor::name); }
};

template <class Name, class Descriptor, std::size_t... I>
constexpr Signature<sizeof...(I)> signature(std::index_sequence<I...>) {
  // The parameters' names are literals: their data() ends in '\0'.
  return Signature<sizeof...(I)>(StaticText<Qualified<Name>>::c_str(), Descriptor::parameters[I].data()...);
}
template <class Name, class Descriptor>
constexpr auto signature() {
  return signature<Name, Descriptor>(std::make_index_sequence<Descriptor::parameters.size()>());
}

template <class Descriptor>
PyObject* convert(typename Descriptor::Record&& record) {
  return result_object(std::move(record));
}

}  // namespace catalogue_detail

// Pelorin.<name>(texts, *, timeout=None): METH_FASTCALL | METH_KEYWORDS. With
// a timeout, the awaitable fails with TimeoutError once it has passed, the
// call abandoned as a cancelled one is.
template <class Descriptor>
PyObject* awaitable_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using namespace catalogue_detail;
  static constexpr auto bound_signature = signature<Named<Descriptor>, Descriptor>();
  return guard_entry([&]() -> PyObject* {
    PyObject* timeout_argument = nullptr;
    auto texts = bind_texts(bound_signature, "timeout", args, nargs, kwnames, timeout_argument);
    if (!texts) return nullptr;
    std::optional<double> timeout;
    if (timeout_argument && !read_seconds("timeout", timeout_argument, timeout)) return nullptr;
    Ref future = Ref::steal(spawn_exclusive<Descriptor>(self, &convert<Descriptor>, std::move(*texts)));
    if (!future || !timeout) return future.release();
    if (!limit_call(future.get(), *timeout)) {
      // Not started as asked: the call is abandoned.
      Ref error = take_error();
      Ref ignored = Ref::steal(PyObject_CallMethod(future.get(), "cancel", nullptr));
      restore_error(std::move(error));
      return nullptr;
    }
    return future.release();
  });
}

// Pelorin._<name>_blocking(texts, timeout, /): METH_FASTCALL.
template <class Descriptor>
PyObject* blocking_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  using namespace catalogue_detail;
  static constexpr auto bound_signature = signature<BlockingName<Descriptor>, Descriptor>();
  return guard_entry([&]() -> PyObject* {
    auto bound = bind_blocking(bound_signature, args, nargs);
    if (!bound) return nullptr;
    if (!pelorin_owns_connection(self)) {
      restore_error(exception_instance(inherited_connection_failure()));
      return nullptr;
    }
    return call_blocking(exclusive_task<Descriptor>(self, std::move(bound->texts)), &convert<Descriptor>,
                         bound->timeout);
  });
}

// Their entries in the method table of Pelorin.
template <class Method>
PyCFunction as_cfunction(Method method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

template <class Descriptor>
PyMethodDef awaitable_method_def() {
  // The name is a literal: its data() ends in '\0'.
  return {Descriptor::name.data(), as_cfunction(&awaitable_method<Descriptor>), METH_FASTCALL | METH_KEYWORDS,
          StaticText<catalogue_detail::AwaitableDoc<Descriptor>>::c_str()};
}

template <class Descriptor>
PyMethodDef blocking_method_def() {
  return {StaticText<catalogue_detail::BlockingName<Descriptor>>::c_str(), as_cfunction(&blocking_method<Descriptor>),
          METH_FASTCALL, StaticText<catalogue_detail::BlockingDoc<Descriptor>>::c_str()};
}

}  // namespace pelorin::python::operations
