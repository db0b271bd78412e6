#pragma once
// Who may put bytes on a ws:// connection's socket. Three kinds of writer
// share it:
//  - Beast: pings, pongs and the close frame, each a whole frame in one
//    composed write (Socket::async_write_some enters and leaves for it);
//  - the sender loop: the requests queued meanwhile, framed by us and
//    written together;
//  - a caller that finds the connection idle: it writes its own request
//    from its own thread (write_now), without waking the connection's.
// One writer holds the gate from its first byte to its last, so frames never
// interleave; a writer that finds it held waits, and is resumed on the
// connection's executor when the holder leaves. The caller's write happens
// under the gate's lock, which the socket's close takes too: the descriptor
// can't be closed, and another's reused, while a caller writes to it.

#include <sys/uio.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <utility>


#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "core/spawner/task_spawner.hpp"

namespace pelorin::client::conn {

class WriteGate {
 public:
  using Executor = spawner::Strand;
  enum class Holder { none, beast, sender, caller };
  using Resume = boost::asio::any_completion_handler<void()>;

  // What the caller's write_now() did.
  enum class Direct {
    written,   // every byte went
    partial,   // `sent` bytes went; the caller holds the gate, and the rest is its to hand on
    failed,    // the write failed (`error`): nothing holds the gate
    not_now,   // held by another writer, or no more requests may go: nothing was written
  };
  struct DirectResult {
    Direct outcome;
    std::size_t sent = 0;
    boost::system::error_code error;
  };

  // `executor`: the connection's, where parked writers are resumed.
  explicit WriteGate(Executor executor) : executor_(std::move(executor)) {}

  // The descriptor the caller writes to: set once the socket is connected,
  // before any caller can write.
  void set_descriptor(int fd);

  // From the caller's thread: writes `buffers` (without blocking) when
  // nobody holds the gate and requests may still go.
  DirectResult write_now(std::span<const iovec> buffers);

  // Takes the gate for `holder` when nobody holds it.
  bool try_enter(Holder holder) {
    std::lock_guard lock(mutex_);
    if (holder_ != Holder::none) return false;
    holder_ = holder;
    return true;
  }

  // On the connection's executor: takes the gate for `holder` and returns
  // true, or parks the writer (the Resume that `make_resume()` makes) until
  // the gate is handed to it, and returns false. Beast holding it already
  // enters again: that is the rest of the frame it began (Beast writes one
  // frame at a time).
  template <class MakeResume>
  bool enter(Holder holder, MakeResume&& make_resume) {
    std::lock_guard lock(mutex_);
    if (holder_ == Holder::none || (holder == Holder::beast && holder_ == Holder::beast)) {
      holder_ = holder;
      return true;
    }
    parked_.emplace_back(holder, Resume(std::forward<MakeResume>(make_resume)()));
    return false;
  }

  // The holder has written everything it had (or failed): the gate goes to
  // the first parked writer, if any, whose Resume is returned to be run on
  // the connection's executor.
  Resume leave();

  // Runs a writer the gate was handed to (leave(), close()), if any.
  void resume(Resume next) {
    if (next) boost::asio::post(executor_, std::move(next));
  }

  // The socket has closed.
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // No more requests go (the connection is ending): later write_now() calls
  // find it not_now. Pings, pongs and the close frame still may.
  void stop_requests();

  // The socket closes (or has gone): `close` runs under the lock, so that no
  // caller writes meanwhile; every parked writer is returned to be resumed
  // (it then fails on the closed socket).
  template <class Close>
  std::deque<Resume> close(Close&& close_socket) {
    std::deque<Resume> resumes;
    std::lock_guard lock(mutex_);
    closed_ = true;
    requests_stopped_ = true;
    holder_ = Holder::none;
    std::forward<Close>(close_socket)();
    while (!parked_.empty()) {
      resumes.push_back(std::move(parked_.front().resume));
      parked_.pop_front();
    }
    return resumes;
  }

 private:
  const Executor executor_;
  std::mutex mutex_;
  int fd_ = -1;
  Holder holder_ = Holder::none;
  bool requests_stopped_ = false;
  bool closed_ = false;
  // Never assigned or copied: Asio 1.81's any_completion_handler, moved by
  // assignment, passes the source on as an lvalue to its converting
  // constructor, which wraps it again without end. Writers are only ever
  // moved into place and out of the front (a vector's erase assigns).
  struct Parked {
    Holder holder;
    Resume resume;
    Parked(Holder holder, Resume resume) : holder(holder), resume(std::move(resume)) {}
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
  };
  std::deque<Parked> parked_;  // in the order they came
};

}  // namespace pelorin::client::conn
