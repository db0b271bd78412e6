#include "python/module/connect.hpp"

#include <optional>
#include <vector>

#include "python/bridge/bridge.hpp"
#include "python/module/connect_option_table.hpp"
#include "python/objects/errors.hpp"
#include "python/module/log_forwarder.hpp"
#include "python/module/pelorin_class.hpp"
#include "python/objects/seconds_argument.hpp"

namespace pelorin::python {

namespace {

// The signature first, for inspect and help() (CPython's
// "name(parameters)\n--\n\n" form), its options from the table; __doc__ is
// the text after it. pelorin_remote.connect wraps this one (its docstring is
// the one users read); the signature line is what inspect shows for both.
constexpr char connect_doc_head[] = "connect(url, auth_token, *";
constexpr char connect_doc_tail[] =
    ")\n--\n\n"
    "Starts connecting and returns a future of the connected Pelorin\n"
    "(see pelorin_remote.connect).";
constexpr auto connect_doc = with_connect_options<connect_doc_head, connect_doc_tail, true>();

constexpr Signature connect_signature("connect()", "url", "auth_token");

}  // namespace

// The two texts as every entry point binds its parameters (and with the
// same error texts), then the keyword-only options, each read by its check;
// one not given is read as its default.
std::optional<ConnectArguments> bind_connect(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                             bool reconnects) {
  PyObject* given[kConnectOptionCount] = {};  // borrowed
  // The keywords that are not options go on to the text binding.
  std::vector<PyObject*> rest(args, args + nargs);
  Ref rest_names;
  Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (keywords > 0) {
    std::vector<PyObject*> names;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      std::size_t index = 0;
      while (index < kConnectOptionCount &&
             (!taken_by(kConnectOptions[index], reconnects) ||
              PyUnicode_CompareWithASCIIString(keyword, kConnectOptions[index].name) != 0)) {
        ++index;
      }
      if (index < kConnectOptionCount) {
        given[index] = args[nargs + k];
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
  for (std::size_t i = 0; i < kConnectOptionCount; ++i) {
    const ConnectOption& option = kConnectOptions[i];
    if (!taken_by(option, reconnects)) continue;
    Ref value = given[i] ? Ref::borrow(given[i]) : Ref::steal(default_of(option));
    if (!value || !option.read(option.name, value.get(), bound.options)) return std::nullopt;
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
    auto bound = bind_connect(args, nargs, kwnames, true);
    if (!bound) return nullptr;
    // Without a loop to complete it, nothing starts: no thread either.
    if (require_running_loop() < 0) return nullptr;
    // Before the connection starts, so that its opening is observed.
    // Logging is no reason to fail a connect: a failure to forward is
    // reported as unraisable.
    if (forward_logs() < 0 || observe_if_asked() < 0) PyErr_WriteUnraisable(nullptr);
    Connecting steps = connecting(std::move(*bound));
    Ref future = Ref::steal(spawn_awaitable(std::move(steps.open), std::move(steps.convert)));
    if (!future) return nullptr;
    return future.release();
  });
}

}  // namespace

PyMethodDef connect_def = {
    "connect",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connect)),
    METH_FASTCALL | METH_KEYWORDS,
    connect_doc.data(),
};

}  // namespace pelorin::python
