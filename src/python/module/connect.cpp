#include "python/module/connect.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "python/bridge/bridge.hpp"
#include "python/objects/errors.hpp"
#include "python/module/log_forwarder.hpp"
#include "python/module/pelorin_class.hpp"
#include "python/objects/seconds_argument.hpp"

namespace pelorin::python {

namespace {

// The signature first, for inspect and help() (CPython's
// "name(parameters)\n--\n\n" form); __doc__ is the text after it. The
// defaults are those of connect_options and client::ConnectOptions.
// pelorin_remote.connect wraps this one (its docstring is the one users read);
// the signature line is what inspect shows for both.
PyDoc_STRVAR(connect_doc,
             "connect(url, auth_token, *, open_timeout=10.0, ping_interval=20.0, ping_timeout=20.0,"
             " verify=True, max_message_size=67108864, max_in_flight=1)\n--\n\n"
             "Starts connecting and returns a future of the connected Pelorin\n"
             "(see pelorin_remote.connect).");

constexpr Signature connect_signature("connect()", "url", "auth_token");

// The keyword-only options, with their defaults in seconds.
struct SecondsOption {
  const char* name;
  double default_seconds;
  std::optional<double> client::ConnectOptions::*field;
};
constexpr SecondsOption connect_options[] = {
    {"open_timeout", 10.0, &client::ConnectOptions::open_timeout},
    {"ping_interval", 20.0, &client::ConnectOptions::ping_interval},
    {"ping_timeout", 20.0, &client::ConnectOptions::ping_timeout},
};

// verify=: True (the system's CA store), False (no verification) or the
// path of a PEM CA bundle, as a str or an os.PathLike of a str. False with
// TypeError or ValueError set otherwise.
bool read_verify(PyObject* value, client::ConnectOptions& options) {
  if (value == Py_True || value == Py_False) {
    options.verify_certificate = value == Py_True;
    options.ca_file.reset();
    return true;
  }
  // A str, or an os.PathLike (pathlib.Path) whose path is a str, as
  // os.fspath() gives it; a bytes path is refused, as before.
  Ref path_text = PyUnicode_Check(value) || !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                                                    "__fspath__")
                      ? Ref::borrow(value)
                      : Ref::steal(PyOS_FSPath(value));
  if (!path_text) return false;
  if (!PyUnicode_Check(path_text.get())) {
    PyErr_Format(PyExc_TypeError, "verify must be True, False or a path (str), not '%s'", Py_TYPE(value)->tp_name);
    return false;
  }
  // Encoded as the os module encodes paths (surrogate escapes included).
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path_text.get()));
  if (!encoded) return false;
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &size) != 0) return false;
  std::string path(bytes, static_cast<std::size_t>(size));
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "verify: embedded null character in path");
    return false;
  }
  options.verify_certificate = true;
  options.ca_file = std::move(path);
  return true;
}

// The keyword-only options that are counts: max_message_size= (bytes) and
// max_in_flight= (calls); their defaults are client::ConnectOptions'.
struct CountOption {
  const char* name;
  std::size_t client::ConnectOptions::*field;
};
constexpr CountOption count_options[] = {
    {"max_message_size", &client::ConnectOptions::max_message_size},
    {"max_in_flight", &client::ConnectOptions::max_in_flight},
};

// A count: an int greater than 0 (not a bool). One beyond what a size can
// hold is no limit in practice. False with TypeError or ValueError set
// otherwise.
bool read_count(const char* name, PyObject* value, std::size_t& out) {
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not '%s'", name, Py_TYPE(value)->tp_name);
    return false;
  }
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return false;
  const int positive = PyObject_RichCompareBool(value, zero.get(), Py_GT);
  if (positive < 0) return false;
  if (positive == 0) {
    PyErr_Format(PyExc_ValueError, "%s must be an int greater than 0, not %R", name, value);
    return false;
  }
  unsigned long long count = PyLong_AsUnsignedLongLong(value);
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    count = std::numeric_limits<unsigned long long>::max();
  }
  out = static_cast<std::size_t>(std::min<unsigned long long>(count, std::numeric_limits<std::size_t>::max()));
  return true;
}

}  // namespace

// The two texts as every entry point binds its parameters (and with the
// same error texts), then the keyword-only options.
std::optional<ConnectArguments> bind_connect(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr std::size_t kOptions = std::size(connect_options);
  constexpr std::size_t kCounts = std::size(count_options);
  PyObject* given[kOptions] = {};       // borrowed
  PyObject* given_counts[kCounts] = {};  // borrowed
  PyObject* verify = nullptr;            // borrowed
  // The keywords that are not options go on to the text binding.
  std::vector<PyObject*> rest(args, args + nargs);
  Ref rest_names;
  Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (keywords > 0) {
    std::vector<PyObject*> names;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      std::size_t index = 0;
      while (index < kOptions && PyUnicode_CompareWithASCIIString(keyword, connect_options[index].name) != 0) ++index;
      std::size_t count = 0;
      while (count < kCounts && PyUnicode_CompareWithASCIIString(keyword, count_options[count].name) != 0) ++count;
      if (index < kOptions) {
        given[index] = args[nargs + k];
      } else if (PyUnicode_CompareWithASCIIString(keyword, "verify") == 0) {
        verify = args[nargs + k];
      } else if (count < kCounts) {
        given_counts[count] = args[nargs + k];
      } else {
        names.push_back(keyword);
        rest.push_back(args[nargs + k]);
      }
    }
    if (!names.empty()) {
      rest_names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
      if (!rest_names) return std::nullopt;
      for (std::size_t i = 0; i < names.size(); ++i) {
        Py_INCREF(names[i]);
        PyTuple_SET_ITEM(rest_names.get(), static_cast<Py_ssize_t>(i), names[i]);
      }
    }
  }
  auto texts = bind_texts(connect_signature, rest.data(), nargs, rest_names.get());
  if (!texts) return std::nullopt;

  ConnectArguments bound{std::move((*texts)[0]), std::move((*texts)[1]), {}};
  for (std::size_t i = 0; i < kOptions; ++i) {
    const auto& option = connect_options[i];
    if (!given[i]) {
      bound.options.*option.field = option.default_seconds;
    } else if (!read_seconds(option.name, given[i], bound.options.*option.field)) {
      return std::nullopt;
    }
  }
  if (verify && !read_verify(verify, bound.options)) return std::nullopt;
  for (std::size_t i = 0; i < kCounts; ++i) {
    const auto& option = count_options[i];
    if (given_counts[i] && !read_count(option.name, given_counts[i], bound.options.*option.field)) return std::nullopt;
  }
  return bound;
}

boost::asio::awaitable<Outcome<GuardedPelorin>> OpenConnection::operator()() {
  auto connected = co_await pelorin::connect(url, auth_token, options);
  if (!connected) co_return err(pelorin_error(connected.error()));
  co_return std::make_shared<pelorin::Pelorin>(std::move(connected).value());
}

PyObject* NewConnectedPelorin::operator()(GuardedPelorin&& inner) {
  return new_pelorin(std::move(inner), shown_url);
}

Connecting connecting(ConnectArguments bound) {
  std::string shown = shown_url(bound.url, bound.auth_token);
  return {{std::move(bound.url), std::move(bound.auth_token), bound.options}, {std::move(shown)}};
}

namespace {

PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    auto bound = bind_connect(args, nargs, kwnames);
    if (!bound) return nullptr;
    Connecting steps = connecting(std::move(*bound));
    Ref future = Ref::steal(spawn_awaitable(std::move(steps.open), std::move(steps.convert)));
    if (!future) return nullptr;
    // Logging is no reason to fail a connect: a failure to forward is
    // reported as unraisable.
    if (forward_logs() < 0) PyErr_WriteUnraisable(nullptr);
    return future.release();
  });
}

}  // namespace

PyMethodDef connect_def = {
    "connect",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connect)),
    METH_FASTCALL | METH_KEYWORDS,
    connect_doc,
};

}  // namespace pelorin::python
