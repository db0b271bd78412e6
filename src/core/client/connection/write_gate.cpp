/*
 * Lets a caller's thread write a request straight to the socket when no other writer holds the
 * gate, and passes the gate to parked writers in the order they came when the holder leaves. All
 * state is read and changed under one mutex. A partial direct write leaves the caller holding the
 * gate.
 */
#include "core/client/connection/write_gate.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace pelorin::client::conn {

void WriteGate::set_descriptor(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
}

WriteGate::DirectResult WriteGate::write_now(std::span<const iovec> buffers) {
  std::size_t total = 0;
  for (const iovec& buffer : buffers) total += buffer.iov_len;
  std::lock_guard lock(mutex_);
  // Nothing is written unless the gate is free, requests may still go, the socket is open and a
  // descriptor has been set.
  if (holder_ != Holder::none || requests_stopped_ || closed_ || fd_ < 0) return {Direct::not_now, 0, {}};
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(buffers.data());
  message.msg_iovlen = buffers.size();
  ssize_t sent;
  do {
    sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    return {Direct::failed, 0, boost::system::error_code(errno, boost::system::system_category())};
  }
  // EAGAIN counts as zero bytes sent, so 300 of 1000 bytes, or none at all, both give partial.
  const auto written = sent < 0 ? std::size_t{0} : static_cast<std::size_t>(sent);
  if (written == total) return {Direct::written, written, {}};
  holder_ = Holder::caller;  // the rest follows before anybody else's bytes
  return {Direct::partial, written, {}};
}

WriteGate::Resume WriteGate::leave() {
  std::lock_guard lock(mutex_);
  if (parked_.empty()) {
    holder_ = Holder::none;
    return {};
  }
  Resume next = std::move(parked_.front().resume);
  // The gate passes straight to the first parked writer and never through none, so try_enter or
  // write_now cannot slip in ahead of it.
  holder_ = parked_.front().holder;
  parked_.pop_front();
  return next;
}

void WriteGate::stop_requests() {
  std::lock_guard lock(mutex_);
  requests_stopped_ = true;
}

}  // namespace pelorin::client::conn
