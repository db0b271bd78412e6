#include "core/client/tls.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/json/quoted.hpp"

namespace pelorin::client::tls {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using Context = std::shared_ptr<ssl::context>;

// OpenSSL's reason for an error code, without the library name that Asio's
// messages add ("certificate verify failed", not "... (SSL routines)").
std::string reason_of(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Context new_context(bool verify) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Asio's client context allows TLS 1.0 and 1.1, both long broken.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context->native_handle(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return context;
}

// What tells a changed file from the one already loaded; a chmod changes
// the ctime, so a file made unreadable is read (and refused) again.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& other) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return device == other.device && inode == other.inode && size == other.size &&
           same(modified, other.modified) && same(changed, other.changed);
  }
};

// A CA bundle is a few hundred KiB; this bounds what a wrong path (a
// device, a huge file) can make us read.
constexpr long kMaxCaFileBytes = 16L << 20;

Result<Context, std::string> load_ca_file(const std::string& path) {
  auto failure = [&](std::string reason) {
    std::string text = "TLS error: cannot load CA file ";
    json::append_quoted(text, path);
    return err(text + ": " + reason);
  };
  auto system_reason = [](int code) { return std::generic_category().message(code); };

  // Read here rather than by OpenSSL, so that the reason is the system's
  // ("Permission denied", "Is a directory") and not a parser's.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return failure(system_reason(errno));
  std::string pem;
  char chunk[16384];
  int read_error = 0;
  for (;;) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    pem.append(chunk, got);
    if (got < sizeof chunk) {
      if (std::ferror(file)) read_error = errno ? errno : EIO;
      break;
    }
    if (static_cast<long>(pem.size()) > kMaxCaFileBytes) {
      std::fclose(file);
      return failure("larger than 16 MiB");
    }
  }
  std::fclose(file);
  if (read_error) return failure(system_reason(read_error));

  auto context = new_context(true);
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* items = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!items) {
    std::string reason = reason_of(ERR_peek_last_error());
    ERR_clear_error();
    return failure(reason);
  }
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
    X509_INFO* item = sk_X509_INFO_value(items, i);
    if (item->x509 && X509_STORE_add_cert(store, item->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  ERR_clear_error();
  if (added == 0) return failure("no PEM certificate in it");
  return context;
}

// Where distributions keep their CA bundle. OpenSSL looks only where the
// system it was built on keeps it (Debian's /usr/lib/ssl), which a module
// built there and installed elsewhere (a wheel on Fedora) would miss.
constexpr const char* kKnownCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL 9
    "/etc/pki/tls/certs/ca-bundle.crt",                   // older RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine
};

void use_system_store(SSL_CTX* context) {
  // The files OpenSSL was built to use, or those that SSL_CERT_FILE and
  // SSL_CERT_DIR name. Missing ones are no error here: the handshake then
  // fails to verify, and says so.
  SSL_CTX_set_default_verify_paths(context);
  const bool named = std::getenv(X509_get_default_cert_file_env()) || std::getenv(X509_get_default_cert_dir_env());
  if (!named && ::access(X509_get_default_cert_file(), R_OK) != 0) {
    for (const char* bundle : kKnownCaBundles) {
      if (::access(bundle, R_OK) == 0 && SSL_CTX_load_verify_locations(context, bundle, nullptr) == 1) break;
    }
  }
  ERR_clear_error();
}

// The contexts in use: one per kind, and one for the CA file used last.
// Loading happens under the lock, so that many first connections load the
// system's store once; the lock is held across fork() so that a child never
// inherits it locked.
struct Contexts {
  std::mutex mutex;
  Context system_store;
  Context unverified;
  std::string ca_path;
  FileIdentity ca_identity;
  Context ca;
};

Contexts& contexts() {
  // Never destroyed: connections may outlive static destruction.
  static Contexts* instance = [] {
    auto* created = new Contexts;
    pthread_atfork([] { contexts().mutex.lock(); }, [] { contexts().mutex.unlock(); },
                   [] { contexts().mutex.unlock(); });
    return created;
  }();
  return *instance;
}

}  // namespace

Result<Context, std::string> client_context(const ConnectOptions& options) {
  auto& cache = contexts();
  std::lock_guard lock(cache.mutex);
  if (!options.verify_certificate) {
    if (!cache.unverified) cache.unverified = new_context(false);
    return cache.unverified;
  }
  if (!options.ca_file) {
    if (!cache.system_store) {
      auto context = new_context(true);
      use_system_store(context->native_handle());
      cache.system_store = std::move(context);
    }
    return cache.system_store;
  }

  const std::string& path = *options.ca_file;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    std::string text = "TLS error: cannot load CA file ";
    json::append_quoted(text, path);
    return err(text + ": " + std::generic_category().message(errno));
  }
  FileIdentity identity{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
  if (cache.ca && cache.ca_path == path && cache.ca_identity == identity) return cache.ca;
  auto loaded = load_ca_file(path);
  if (!loaded) return loaded;
  cache.ca_path = path;
  cache.ca_identity = identity;
  cache.ca = loaded.value();
  return loaded;
}

Status<std::string> prepare_session(SSL* ssl, const std::string& host, bool verify) {
  error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  bool ok = true;
  if (not_an_address) {
    // Server names are DNS names only (RFC 6066): an address is never sent.
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    if (ok && verify) ok = SSL_set1_host(ssl, host.c_str()) == 1;
  } else if (verify) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  if (verify) SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  ERR_clear_error();
  if (!ok) {
    std::string text = "TLS error: cannot check the certificate against the host ";
    json::append_quoted(text, host);
    return err(std::move(text));
  }
  return ok_v;
}

bool is_tls_error(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
}

std::string error_text(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) return reason_of(static_cast<unsigned long>(ec.value()));
  if (ec == ssl::error::stream_truncated) return "stream truncated (TCP closed without a TLS close_notify)";
  return ec.message();
}

std::string handshake_failure(const error_code& ec, SSL* ssl) {
  if (ec.category() == asio::error::get_ssl_category()) {
    auto code = static_cast<unsigned long>(ec.value());
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      long result = SSL_get_verify_result(ssl);
      if (result != X509_V_OK) {
        return "TLS error: certificate verify failed (" + std::string(X509_verify_cert_error_string(result)) + ")";
      }
    }
    // What bytes that are no TLS record (plain HTTP, a ws:// gateway) make
    // OpenSSL say.
    if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
        (ERR_GET_REASON(code) == SSL_R_WRONG_VERSION_NUMBER || ERR_GET_REASON(code) == SSL_R_PACKET_LENGTH_TOO_LONG)) {
      return "TLS error: the answer is not TLS (" + reason_of(code) + ")";
    }
    return "TLS error: " + reason_of(code);
  }
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) {
    return "TLS error: the server closed the connection during the TLS handshake";
  }
  if (is_tls_error(ec)) return "TLS error: " + error_text(ec);
  return "IO error: " + ec.message();
}

}  // namespace pelorin::client::tls
