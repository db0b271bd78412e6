/*
 * Builds the twelve-field tuple for one observed event. Every field's object is made first into
 * fields[], in tuple order, and then moved into a new tuple. A field that does not apply is None.
 * If any creation fails, the slot holds a null Ref, event_tuple returns null with the error set,
 * and the other objects are released by their Refs.
 */
#include "python/module/observed_event.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace pelorin::python {

namespace {

Ref text_or_none(std::string_view text, bool present) {
  if (!present) return Ref::borrow(Py_None);
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// connection_ended falls out of the switch to the final return, so any value not listed also
// yields "connection_ended".
std::string_view kind_name(log::Event::Kind kind) noexcept {
  switch (kind) {
    case log::Event::Kind::call_started:
      return "call_started";
    case log::Event::Kind::call_ended:
      return "call_ended";
    case log::Event::Kind::connection_opened:
      return "connection_opened";
    case log::Event::Kind::connection_ended:
      break;
  }
  return "connection_ended";
}

}  // namespace

Ref event_tuple(const log::Event& event) {
  const log::Peer* peer = event.peer.get();
  const log::CallFacts* call = event.call ? &*event.call : nullptr;
  const std::int64_t nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(event.time.time_since_epoch()).count();
  // duration_ms is divided by 1000 to give seconds, so 1500 ms becomes 1.5. call_id is passed as
  // its address, as a Python int, and is never dereferenced.
  Ref fields[] = {
      text_or_none(kind_name(event.kind), true),
      Ref::steal(PyLong_FromLongLong(nanoseconds)),
      text_or_none(peer ? std::string_view(peer->host) : std::string_view(), peer != nullptr),
      peer ? Ref::steal(PyLong_FromLong(peer->port)) : Ref::borrow(Py_None),
      text_or_none(peer && peer->name ? std::string_view(*peer->name) : std::string_view(), peer && peer->name),
      text_or_none(call ? call->operation : std::string_view(), call != nullptr),
      call && call->request_id ? Ref::steal(PyLong_FromUnsignedLongLong(*call->request_id)) : Ref::borrow(Py_None),
      call && call->duration_ms ? Ref::steal(PyFloat_FromDouble(*call->duration_ms / 1000.0)) : Ref::borrow(Py_None),
      text_or_none(call ? call->outcome : std::string_view(), call && !call->outcome.empty()),
      Ref::steal(PyLong_FromVoidPtr(const_cast<void*>(event.call_id))),
      Ref::borrow(event.counted ? Py_True : Py_False),
      text_or_none(event.reason, !event.reason.empty()),
  };
  constexpr Py_ssize_t count = sizeof fields / sizeof fields[0];
  Ref tuple = Ref::steal(PyTuple_New(count));
  if (!tuple) return {};
  for (Py_ssize_t i = 0; i < count; ++i) {
    // On a null field the tuple is dropped. Slots not filled yet are still null, which tuple
    // deallocation tolerates.
    if (!fields[i]) return {};
    PyTuple_SET_ITEM(tuple.get(), i, fields[i].release());
  }
  return tuple;
}

}  // namespace pelorin::python
