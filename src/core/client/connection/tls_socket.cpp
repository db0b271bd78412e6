/*
 * Runs an OpenSSL session over the Socket through a memory BIO. TlsBio's read takes ciphertext
 * from incoming_, which receive fills from the socket, and its write appends to outgoing_, which
 * take_outgoing hands to the socket as sending_. Every OpenSSL call sits between begin_call and
 * end_call. end_call turns SSL_get_error, and whether outgoing_ grew during the call, into the
 * Want that the operation loop acts on. map_end_of_stream then decides whether a bare end of TCP
 * counts as truncation.
 */
#include "core/client/connection/tls_socket.hpp"

#include <climits>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

namespace pelorin::client::conn {

namespace {

// receive reads into a stack array of this size, and a read that fills it sets last_read_full_ so
// the next read goes ahead without waiting.
constexpr std::size_t kMaxTlsRecord = 17 * 1024;  // a record and its overhead, Asio's read size
constexpr std::size_t kFirstOutgoing = 1024;

// OpenSSL takes int lengths, so one call covers at most INT_MAX bytes and reports the smaller
// count it handled.
int clamp_length(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

// OpenSSL's I/O object of a session: reads take the received ciphertext,
// writes append to what is to be sent; never waits (a read with nothing
// left asks to be retried, a write always succeeds).
struct TlsBio {
  static TlsSocket& owner(BIO* bio) { return *static_cast<TlsSocket*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* out, int length) {
    BIO_clear_retry_flags(bio);
    auto& in = owner(bio).incoming_;
    std::size_t left = in.size - in.used;
    // The retry flag makes SSL_get_error report SSL_ERROR_WANT_READ, which end_call turns into
    // Want::input.
    if (left == 0 || length <= 0) {
      BIO_set_retry_read(bio);
      return -1;
    }
    std::size_t taken = std::min(left, static_cast<std::size_t>(length));
    std::memcpy(out, in.data.get() + in.used, taken);
    in.used += taken;
    // For example, 17 KiB may arrive and OpenSSL takes a 5-byte record header and then the rest;
    // once used reaches size the buffer is freed, so an idle session holds none.
    if (in.used == in.size) in = {};  // all of it taken: the buffer goes
    return static_cast<int>(taken);
  }

  static int write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    auto& out = owner(bio).outgoing_;
    const auto size = static_cast<std::size_t>(length);
    if (out.size - out.used < size) {
      // For example, empty outgoing_ and a 300-byte write give max(1024, 0, 300) = 1024 bytes;
      // then with 1000 used, a 200-byte write gives max(1024, 2048, 1200) = 2048.
      std::size_t capacity = std::max({kFirstOutgoing, out.size * 2, out.used + size});
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (out.used) std::memcpy(grown.get(), out.data.get(), out.used);
      out.data = std::move(grown);
      out.size = capacity;
    }
    std::memcpy(out.data.get() + out.used, data, size);
    out.used += size;
    return length;
  }

  static long control(BIO* bio, int command, long, void*) {
    auto& tls = owner(bio);
    switch (command) {
      // Nothing is buffered here beyond outgoing_, which the operation loop sends itself, so a
      // flush has nothing to do.
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_PENDING: return static_cast<long>(tls.incoming_.size - tls.incoming_.used);
      case BIO_CTRL_WPENDING: return static_cast<long>(tls.outgoing_.used);
      default: return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  // Made once per process and never changed: OpenSSL's table of the functions above.
  static const BIO_METHOD* method() {
    static BIO_METHOD* const table = [] {
      // If this fails, the table stays null for the process and every constructor throws.
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelorin tls");
      if (made) {
        BIO_meth_set_read(made, &read);
        BIO_meth_set_write(made, &write);
        BIO_meth_set_ctrl(made, &control);
        BIO_meth_set_create(made, &create);
      }
      return made;
    }();
    return table;
  }
};

TlsSocket::TlsSocket(Socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), read_turn_(socket_.get_executor()), write_turn_(socket_.get_executor()) {
  // A timer at time_point::min() marks its turn as free.
  read_turn_.expires_at(std::chrono::steady_clock::time_point::min());
  write_turn_.expires_at(std::chrono::steady_clock::time_point::min());
  session_ = SSL_new(context.native_handle());
  // Either failure leaves no BIO, and the error is taken from OpenSSL's queue.
  BIO* bio = session_ && TlsBio::method() ? BIO_new(TlsBio::method()) : nullptr;
  if (!bio) {
    error_code ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    if (session_) SSL_free(session_);
    throw boost::system::system_error(ec, "TLS session");
  }
  // owner() casts this pointer back, so the BIO reaches this object's buffers.
  BIO_set_data(bio, this);
  SSL_set_mode(session_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                             SSL_MODE_RELEASE_BUFFERS);
  // One BIO serves both directions, and the session owns it, so SSL_free in the destructor
  // releases it.
  SSL_set_bio(session_, bio, bio);
}

TlsSocket::~TlsSocket() { SSL_free(session_); }

int TlsSocket::Handshake::operator()(SSL* session) const {
  return type == asio::ssl::stream_base::client ? SSL_connect(session) : SSL_accept(session);
}

int TlsSocket::Read::operator()(SSL* session) const {
  return SSL_read(session, buffer.data(), clamp_length(buffer.size()));
}

int TlsSocket::Write::operator()(SSL* session) const {
  return SSL_write(session, buffer.data(), clamp_length(buffer.size()));
}

int TlsSocket::Shutdown::operator()(SSL* session) const {
  int result = SSL_shutdown(session);
  // A 0 means ours was sent but the peer's close_notify has not come; the second call waits for
  // it, through WANT_READ, unless SSL_RECEIVED_SHUTDOWN was already set.
  if (result == 0) result = SSL_shutdown(session);
  return result;
}

std::size_t TlsSocket::outgoing_size() const { return outgoing_.used; }

void TlsSocket::begin_call() { ERR_clear_error(); }

TlsSocket::Want TlsSocket::end_call(int result, std::size_t outgoing_before, error_code& ec, std::size_t& bytes) {
  const int ssl_error = SSL_get_error(session_, result);
  const int sys_error = static_cast<int>(ERR_get_error());
  // Ciphertext written during this call, such as an alert, is sent even when the call failed.
  const bool more_output = outgoing_.used > outgoing_before;
  namespace ssl_errors = asio::ssl::error;
  if (ssl_error == SSL_ERROR_SSL) {
    ec = error_code(sys_error, asio::error::get_ssl_category());
    return more_output ? Want::output : Want::nothing;
  }
  if (ssl_error == SSL_ERROR_SYSCALL) {
    ec = sys_error == 0 ? error_code(ssl_errors::unspecified_system_error)
                        : error_code(sys_error, asio::error::get_ssl_category());
    return more_output ? Want::output : Want::nothing;
  }
  if (result > 0) bytes = static_cast<std::size_t>(result);
  ec = {};
  if (ssl_error == SSL_ERROR_WANT_WRITE) return Want::output_and_retry;
  // When result > 0 the call is done once its output is sent; otherwise, as with a handshake
  // flight, OpenSSL is called again after the send.
  if (more_output) return result > 0 ? Want::output : Want::output_and_retry;
  if (ssl_error == SSL_ERROR_WANT_READ) return Want::input;
  // A close_notify from the peer gives eof, which map_end_of_stream keeps, because
  // SSL_RECEIVED_SHUTDOWN is then set.
  if (ssl_error == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
    return Want::nothing;
  }
  if (ssl_error == SSL_ERROR_NONE) return Want::nothing;
  ec = ssl_errors::unexpected_result;
  return Want::nothing;
}

asio::const_buffer TlsSocket::take_outgoing() {
  const std::size_t size = outgoing_.used;
  // sending_ keeps the bytes alive during async_write until the loop resets it.
  sending_ = std::move(outgoing_.data);
  outgoing_ = {};
  return asio::buffer(sending_.get(), size);
}

error_code TlsSocket::receive() {
  error_code ec;
  // Non-blocking mode makes read_some return would_block instead of waiting.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  if (ec) return ec;
  // Read on the stack, kept on the heap only as large as what came.
  char chunk[kMaxTlsRecord];
  const std::size_t size = socket_.read_some(asio::buffer(chunk), ec);
  last_read_full_ = !ec && size == sizeof chunk;
  if (ec) return ec;
  incoming_ = Bytes{std::make_unique_for_overwrite<char[]>(size), size, 0};
  std::memcpy(incoming_.data.get(), chunk, size);
  return {};
}

void TlsSocket::release_idle_buffers() {
  // Not while OpenSSL holds data that it has decrypted and not yet handed
  // on; SSL_free_buffers itself refuses while a record is incomplete.
  if (SSL_pending(session_) == 0) SSL_free_buffers(session_);
}

error_code TlsSocket::map_end_of_stream(error_code ec) const {
  if (ec != asio::error::eof) return ec;
  // Ciphertext left unread, or a missing close_notify, means the stream ended early.
  if (incoming_.used < incoming_.size) return asio::ssl::error::stream_truncated;
  if ((SSL_get_shutdown(session_) & SSL_RECEIVED_SHUTDOWN) == 0) return asio::ssl::error::stream_truncated;
  return ec;
}

}  // namespace pelorin::client::conn
