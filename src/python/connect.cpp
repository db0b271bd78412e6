/*
 * Python's connect(url, auth_token) binds its two text arguments and returns an awaitable from
 * spawn_awaitable. The coroutine connects, turns a failure into an error built from its display
 * text, and wraps a success in a shared Guarded Pelorin, which the second lambda turns into a
 * Python object through new_pelorin().
 */
#include "python/connect.hpp"

#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/pelorin_type.hpp"

namespace pelorin::python {

namespace {

PyDoc_STRVAR(connect_doc,
             "Connects to the given remote Pelorin system using an unencrypted WebSocket.\n"
             "\n"
             "Arguments:\n"
             "  - url: The URL to connect to in the form ws://xxx.xxx.xxx.xxx:1234\n"
             "  - auth_token: JWT authentication token\n"
             "Returns: Pelorin\n"
             "Raises: PelorinError if unable to connect");

constexpr Signature connect_signature("connect()", "url", "auth_token");

PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    auto texts = bind_texts(connect_signature, args, nargs, kwnames);
    if (!texts) return nullptr;
    auto& [url, auth_token] = *texts;
    // The strings are moved into the lambda's captures, so the coroutine owns them rather than
    // `texts`, which is gone once connect() returns.
    return spawn_awaitable(
        [url = std::move(url),
         auth_token = std::move(auth_token)]() -> boost::asio::awaitable<Outcome<GuardedPelorin>> {
          auto connected = co_await pelorin::connect(url, auth_token);
          if (!connected) co_return err(pelorin_error(connected.error().display()));
          co_return std::make_shared<sync::Guarded<pelorin::Pelorin>>(
              std::move(connected).value());
        },
        [](GuardedPelorin&& inner) { return new_pelorin(std::move(inner)); });
  });
}

}  // namespace

// Outside the anonymous namespace, so other files can refer to this definition.
PyMethodDef connect_def = {
    "connect",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connect)),
    METH_FASTCALL | METH_KEYWORDS,
    connect_doc,
};

}  // namespace pelorin::python
