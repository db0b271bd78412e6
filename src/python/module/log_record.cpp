#include "python/module/log_record.hpp"

#include <cstdint>

namespace pelorin::python {

namespace {

// python_level indexes this by the level's integer value with no check, so the core levels must
// run 0..4 in this order; for example trace, 4, maps to 5.
constexpr int kPythonLevels[] = {40, 30, 20, 10, 5};  // error .. trace

Ref text_object(std::string_view text) {
  // With "replace", invalid UTF-8 turns into U+FFFD instead of failing, so a malformed core line
  // still yields text.
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// `value`, or None for a null one that is no failure.
Ref or_none(Ref value, bool present) {
  // A field that does not apply arrives as an empty Ref and becomes None here. That way, in
  // extra_fields, only a present field's null value counts as a failure.
  if (present) return value;
  return Ref::borrow(Py_None);
}

// The record's extra fields. A new dict, or null with the error set.
Ref extra_fields(const CoreLine& line) {
  const log::Peer* peer = line.peer.get();
  const log::CallFacts* call = line.call ? &*line.call : nullptr;
  const bool with_name = peer && peer->name;
  const bool with_id = call && call->request_id;
  const bool with_duration = call && call->duration_ms;
  const bool with_outcome = call && !call->outcome.empty();
  const bool with_operation = call && !call->operation.empty();
  // All values are built before the dict exists. A failed conversion stays as a null Ref and is
  // caught by the loop below.
  struct Field {
    const char* key;
    Ref value;
  } fields[] = {
      {"pelorin_host", or_none(peer ? text_object(peer->host) : Ref(), peer)},
      {"pelorin_port", or_none(peer ? Ref::steal(PyLong_FromLong(peer->port)) : Ref(), peer)},
      {"pelorin_name", or_none(with_name ? text_object(*peer->name) : Ref(), with_name)},
      {"request_id", or_none(with_id ? Ref::steal(PyLong_FromUnsignedLongLong(*call->request_id)) : Ref(), with_id)},
      {"operation", or_none(with_operation ? text_object(call->operation) : Ref(), with_operation)},
      {"duration_ms", or_none(with_duration ? Ref::steal(PyFloat_FromDouble(*call->duration_ms)) : Ref(), with_duration)},
      {"outcome", or_none(with_outcome ? text_object(call->outcome) : Ref(), with_outcome)},
  };
  Ref extra = Ref::steal(PyDict_New());
  if (!extra) return {};
  for (auto& field : fields) {
    // This stops at the first null value, whose error is already set, or at the first failed
    // insert. The partly filled dict is dropped by its Ref.
    if (!field.value || PyDict_SetItemString(extra.get(), field.key, field.value.get()) < 0) return {};
  }
  return extra;
}

// The file of the module's native part, as the records' pathname; the
// package's name should it not say.
PyObject* native_path() {
  // The static is computed once. If the import fails or __file__ is not a str, the error is
  // cleared and the package name is used instead.
  static PyObject* path = [] {
    Ref native = Ref::steal(PyImport_ImportModule("pelorin_remote._native"));
    Ref file = native ? Ref::steal(PyObject_GetAttrString(native.get(), "__file__")) : Ref();
    if (!file || !PyUnicode_Check(file.get())) {
      PyErr_Clear();
      file = Ref::steal(PyUnicode_FromString("pelorin_remote"));
    }
    return file.release();  // kept for the process's life
  }();
  return path;
}

int set_float(PyObject* record, const char* name, double value) {
  Ref number = Ref::steal(PyFloat_FromDouble(value));
  return number ? PyObject_SetAttrString(record, name, number.get()) : -1;
}

// This returns -1.0 on failure, but -1.0 is also a real value, so date() checks PyErr_Occurred
// instead of the result.
double float_of(PyObject* record, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(record, name));
  return value ? PyFloat_AsDouble(value.get()) : -1.0;
}

// Dates the record at `time` rather than when it was made: created and
// msecs as logging computes them, relativeCreated moved by as much.
int date(PyObject* record, std::chrono::system_clock::time_point time) {
  const std::int64_t nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  const double created = static_cast<double>(nanoseconds) / 1e9;
  const double made = float_of(record, "created");
  const double relative = float_of(record, "relativeCreated");
  if (PyErr_Occurred()) return -1;
  // Example: 5123456789 ns gives remainder 123456789, and integer division by 1000000 gives msecs
  // 123.0.
  const double msecs = static_cast<double>((nanoseconds % 1000000000) / 1000000);
  if (set_float(record, "created", created) < 0 || set_float(record, "msecs", msecs) < 0) return -1;
  // Example: if makeRecord ran 0.25 s after the line was written, relativeCreated drops by 250 ms,
  // so it stays consistent with the new created.
  return set_float(record, "relativeCreated", relative - (made - created) * 1000.0);
}

}  // namespace

int python_level(log::Level level) noexcept { return kPythonLevels[static_cast<int>(level)]; }

int handle_core_line(PyObject* logger, const CoreLine& line) {
  const int level = python_level(line.level);
  Ref enabled = Ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
  if (!enabled) return -1;
  const int yes = PyObject_IsTrue(enabled.get());
  // yes is -1 on error, with the error set, or 0 when the level is disabled; in both cases that
  // value is returned.
  if (yes <= 0) return yes;
  Ref name = Ref::steal(PyObject_GetAttrString(logger, "name"));
  Ref message = text_object(line.text);
  Ref where = text_object(line.where.empty() ? std::string_view("<module>") : line.where);
  Ref extra = extra_fields(line);
  if (!name || !message || !where || !extra) return -1;
  // The arguments fill makeRecord's name, level, fn, lno, msg, args (empty tuple), exc_info, func,
  // extra and sinfo in that order.
  Ref record = Ref::steal(PyObject_CallMethod(logger, "makeRecord", "OiOiO()OOOO", name.get(), level, native_path(),
                                              0, message.get(), Py_None, where.get(), extra.get(), Py_None));
  if (!record) return -1;
  // This is set after makeRecord because logging derives `module` from the pathname, which here is
  // the native file's name.
  Ref module = Ref::steal(PyUnicode_FromString("pelorin_remote"));
  if (!module || PyObject_SetAttrString(record.get(), "module", module.get()) < 0) return -1;
  if (date(record.get(), line.time) < 0) return -1;
  Ref handled = Ref::steal(PyObject_CallMethod(logger, "handle", "O", record.get()));
  return handled ? 0 : -1;
}

}  // namespace pelorin::python
