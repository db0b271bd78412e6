#pragma once
// An eventfd used as a wake-up: any thread signals it, the watching side
// clears it before it looks at what it was woken for.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace pelorin::python::detail {

// A new non-blocking wake-up descriptor, or -1.
inline int make_wake_fd() noexcept { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// Makes `fd` readable. False when it could not be written.
inline bool signal_wake_fd(int fd) noexcept {
  std::uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(fd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  // EAGAIN: the counter is full, so the descriptor is readable already.
  return written == static_cast<ssize_t>(sizeof one) || (written < 0 && errno == EAGAIN);
}

// Takes back every signal so far.
inline void clear_wake_fd(int fd) noexcept {
  std::uint64_t count;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace pelorin::python::detail
