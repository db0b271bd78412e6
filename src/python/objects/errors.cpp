/*
 * Makes the module's two root exception classes on first use and keeps them in the module state.
 * PelorinError derives from Exception and gets its own __reduce__ so that instances pickle.
 * InternalError derives from BaseException. When PelorinError can't be made, pelorin_error_class
 * raises InternalError, chained to that failure. detail::bind_texts binds a fastcall's arguments
 * in four steps (positional fill, keyword matching, the required check, conversion to UTF-8),
 * raising TypeErrors worded like CPython's own.
 */
#include "python/objects/errors.hpp"

#include <utility>
#include <vector>

#include "python/capi/compat.hpp"
#include "python/capi/thread_exit.hpp"
#include "python/state/module_state.hpp"

namespace pelorin::python {

namespace {

PyDoc_STRVAR(internal_error_doc,
             "Raised when pelorin_remote's own code fails unexpectedly. It derives from\n"
             "BaseException, so that `except Exception` lets it pass. Created once per\n"
             "process.");

PyDoc_STRVAR(pelorin_error_doc,
             "An expected failure of pelorin_remote: its one argument is a readable text.\n"
             "Each kind of failure is a subclass (ConnectError, ConnectionClosed,\n"
             "GatewayError, GraphQLError, ProtocolError, ...); one that fits none is a\n"
             "plain PelorinError. When the connection had ended, __cause__ says why. What\n"
             "the text leaves out is in a note (__notes__, which tracebacks show from\n"
             "Python 3.11 on): the GraphQL errors' messages and paths, why the connection\n"
             "ended, where connecting tried.");

// Used by raise_internal_error when the description is null or empty.
constexpr const char* generic_internal_error = "pelorin_remote failed internally";

// Sets `exception` (an instance) as the error, with `cause` as its __cause__.
void raise_with_cause(PyObject* exception_type, const std::string& message, Ref cause) {
  // "s#" builds the str from exactly size bytes, so embedded NULs are kept; the bytes must be
  // valid UTF-8 or the call fails.
  Ref exception = Ref::steal(PyObject_CallFunction(exception_type, "s#", message.data(),
                                                   static_cast<Py_ssize_t>(message.size())));
  // On failure the construction error stays set, and the Ref drops the cause.
  if (!exception) return;
  // PyException_SetCause steals the reference, hence release(); it also sets __suppress_context__.
  if (cause) PyException_SetCause(exception.get(), cause.release());
  PyErr_SetObject(exception_type, exception.get());
}

// The __qualname__ of a value's type, as the conversion error names it.
std::string type_name_of(PyObject* value) {
  // Read from the type object, so a nested class shows as "Outer.Inner".
  Ref qualname = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                                   "__qualname__"));
  if (qualname && PyUnicode_Check(qualname.get())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(qualname.get(), &size)) {
      return std::string(text, static_cast<std::size_t>(size));
    }
  }
  // Clears whatever the failed lookup or conversion left, so the fallback text returns with no
  // error pending.
  PyErr_Clear();
  return "<failed to extract type name>";
}

std::string conversion_message(PyObject* value) {
  return "'" + type_name_of(value) + "' object cannot be converted to 'str'";
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  // Trace for three names: i=1 is not last and adds ", "; i=2 is last and adds ", and ", giving
  // "'a', 'b', and 'c'". Two names get " and " with no comma.
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) text += " and ";
      else if (i + 1 == names.size()) text += ", and ";
      else text += ", ";
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

// OSError keeps errno in a slot of its own, outside __dict__: the state
// carries it (a copy of the dict with it), and unpickling sets it back as an
// attribute. Left out while None, as the class makes it. 0, or -1 with the
// Python error set.
int add_os_errno(PyObject* self, Ref& state) {
  Ref value = Ref::steal(PyObject_GetAttrString(self, "errno"));
  if (!value) return -1;
  if (value.get() == Py_None) return 0;
  // Works on a copy because the fetched dict is the instance's live __dict__, which must not gain
  // an "errno" key.
  Ref copy = Ref::steal(PyDict_Copy(state.get()));
  if (!copy || PyDict_SetItemString(copy.get(), "errno", value.get()) < 0) return -1;
  state = std::move(copy);
  return 0;
}

// PelorinError.__reduce__: pickle finds the class through a function of
// this module, since the class's own module name ("pelorin") is no module
// that can be imported.
PyObject* pelorin_error_reduce(PyObject* self, PyObject*) {
  Ref args = Ref::steal(PyObject_GetAttrString(self, "args"));
  if (!args) return nullptr;
  // A subclass (ConnectError, ...) is a module attribute that pickle finds by
  // its name; its attributes travel in the state.
  PyObject* base = pelorin_error_class();
  if (!base) return nullptr;
  // An exact-type check: subclass instances take this branch, and only a plain PelorinError goes
  // through _restore_error.
  if (reinterpret_cast<PyObject*>(Py_TYPE(self)) != base) {
    Ref state = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!state) return nullptr;
    if (PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(PyExc_OSError)) && add_os_errno(self, state) < 0) {
      return nullptr;
    }
    // Pickle calls the class with args, then BaseException's __setstate__ sets each item of the
    // state back as an attribute.
    return Py_BuildValue("(OOO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), args.get(), state.get());
  }
  // An absolute import (level 0) of the package, which exposes restore_pelorin_error as
  // _restore_error.
  Ref restore = Ref::steal(PyImport_ImportModuleLevel("pelorin_remote", nullptr, nullptr, nullptr, 0));
  if (restore) restore = Ref::steal(PyObject_GetAttrString(restore.get(), "_restore_error"));
  if (!restore) return nullptr;
  // A failure to read the dict is not fatal here: it is cleared, and the two-item form is used.
  PyObject* dict = PyObject_GenericGetDict(self, nullptr);
  if (!dict) {
    PyErr_Clear();
    return Py_BuildValue("(OO)", restore.get(), args.get());
  }
  Ref state = Ref::steal(dict);
  // An empty __dict__ is left out, so a plain PelorinError pickles as just (restore, args).
  if (PyDict_GET_SIZE(dict) == 0) return Py_BuildValue("(OO)", restore.get(), args.get());
  return Py_BuildValue("(OOO)", restore.get(), args.get(), dict);
}

PyMethodDef pelorin_error_reduce_def = {"__reduce__", pelorin_error_reduce, METH_NOARGS, nullptr};

// Makes the class, with its __reduce__; null with the Python error set.
PyObject* make_pelorin_error() {
  // The "pelorin." prefix becomes __module__, which pickle can't import; this is why the plain
  // class goes through _restore_error.
  Ref made = Ref::steal(PyErr_NewExceptionWithDoc("pelorin.PelorinError", pelorin_error_doc, PyExc_Exception, nullptr));
  if (!made) return nullptr;
  // A method descriptor of the new class, stored as __reduce__ so that it overrides
  // BaseException's.
  Ref reduce = Ref::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(made.get()), &pelorin_error_reduce_def));
  if (!reduce || PyObject_SetAttrString(made.get(), "__reduce__", reduce.get()) < 0) return nullptr;
  return made.release();
}

}  // namespace

PyObject* restore_pelorin_error(PyObject*, PyObject* args) {
  PyObject* cls = pelorin_error_class();
  // Calls the class with the pickled args tuple to rebuild the instance.
  return cls ? PyObject_Call(cls, args, nullptr) : nullptr;
}

PyObject* pelorin_error_class() {
  auto& st = state();
  if (!st.pelorin_error) {
    st.pelorin_error = make_pelorin_error();
    if (!st.pelorin_error) {
      // The creation failure becomes the __cause__ of InternalError. If InternalError can't be
      // made either, its own error is left set instead, and the slot stays null so a later call
      // retries.
      Ref cause = take_error();
      PyObject* internal = internal_error_class();
      if (!internal) return nullptr;
      raise_with_cause(internal, "Failed to initialize new exception type.", std::move(cause));
      return nullptr;
    }
  }
  return st.pelorin_error;
}

PyObject* internal_error_class() {
  auto& st = state();
  if (!st.internal_error) {
    // Null with the error set on failure, and a later call tries again.
    st.internal_error = PyErr_NewExceptionWithDoc("pelorin_remote.InternalError",
                                                  internal_error_doc, PyExc_BaseException, nullptr);
  }
  return st.internal_error;
}

void raise_internal_error(const char* description) {
  try {
    PyObject* internal = internal_error_class();
    if (!internal) return;
    const char* text = description && *description ? description : generic_internal_error;
    PyErr_SetString(internal, text);
  } catch (const ThreadExit&) {
    throw;
  } catch (...) {
    PyErr_NoMemory();
  }
}

namespace detail {

bool bind_texts(const char* name, const char* const* parameters, std::size_t count,
                const char* const* optional, std::size_t optional_count, PyObject* const* args,
                Py_ssize_t nargs, PyObject* kwnames, std::string* out, PyObject** optional_out) {
  // 1. Positional arguments fill the texts in order; the optional
  // parameters are keyword-only.
  const std::size_t all = count + optional_count;
  // With count 2 and nargs 3 the message is "f() takes 2 positional arguments but 3 were given".
  if (static_cast<std::size_t>(nargs) > count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", name,
                 count, nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  // A null entry means the parameter is still unfilled. Indices from count upward hold the
  // keyword-only optional parameters.
  std::vector<PyObject*> values(all, nullptr);  // borrowed
  for (Py_ssize_t i = 0; i < nargs; ++i) values[static_cast<std::size_t>(i)] = args[i];
  auto parameter = [&](std::size_t index) { return index < count ? parameters[index] : optional[index - count]; };

  // 2. Keywords, in the order given.
  Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    std::size_t index = 0;
    // A linear search by name per keyword; reaching `all` means no parameter matched.
    while (index < all && PyUnicode_CompareWithASCIIString(keyword, parameter(index)) != 0) {
      ++index;
    }
    if (index == all) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", name, keyword);
      return false;
    }
    // Catches a keyword that repeats a positional argument, or the same keyword given twice.
    if (values[index]) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", name, parameter(index));
      return false;
    }
    // In the fastcall convention, keyword values follow the positional ones in args, in kwnames
    // order.
    values[index] = args[nargs + k];
  }
  // Optional values that were not given stay null, which the callers read as absent.
  for (std::size_t i = 0; i < optional_count; ++i) optional_out[i] = values[count + i];

  // 3. Every parameter is required.
  std::vector<const char*> missing;
  // Example: for parameters (url, token) with only url given, the message ends "missing 1 required
  // positional argument: 'token'".
  for (std::size_t i = 0; i < count; ++i) {
    if (!values[i]) missing.push_back(parameters[i]);
  }
  if (!missing.empty()) {
    std::string list = quoted_list(missing);
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", name,
                 missing.size(), missing.size() == 1 ? "argument" : "arguments", list.c_str());
    return false;
  }

  // 4. Each to text, in parameter order.
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* value = values[i];
    // A non-str value raises TypeError naming the argument, chained to a TypeError that carries
    // the bare conversion message.
    if (!PyUnicode_Check(value)) {
      std::string message = conversion_message(value);
      Ref cause = Ref::steal(PyObject_CallFunction(PyExc_TypeError, "s#", message.data(),
                                                   static_cast<Py_ssize_t>(message.size())));
      if (!cause) return false;
      raise_with_cause(PyExc_TypeError,
                       std::string("argument '") + parameters[i] + "': " + message,
                       std::move(cause));
      return false;
    }
    Py_ssize_t size = 0;
    // Fails with UnicodeEncodeError on a lone surrogate. The size keeps embedded NULs in the copy.
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) return false;
    out[i].assign(text, static_cast<std::size_t>(size));
  }
  return true;
}

}  // namespace detail

}  // namespace pelorin::python
