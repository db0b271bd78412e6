#include "core/client/tls_loading.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/client/tls.hpp"
#include "core/json/quoted.hpp"

namespace pelorin::client::tls {

namespace {

namespace ssl = boost::asio::ssl;

ContextPtr new_context(bool verify) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Asio's client context allows TLS 1.0 and 1.1, both long broken.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context->native_handle(), verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  return context;
}

std::string cannot_load(const std::string& path, const std::string& reason) {
  std::string text = "TLS error: cannot load CA file ";
  json::append_quoted(text, path);
  return text + ": " + reason;
}

std::string system_reason(int code) { return std::generic_category().message(code); }

// A CA bundle is a few hundred KiB; this bounds what a wrong path (a
// device, a huge file) can make us read.
constexpr long kMaxCaFileBytes = 16L << 20;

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

}  // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return device == other.device && inode == other.inode && size == other.size && same(modified, other.modified) &&
         same(changed, other.changed);
}

Result<FileIdentity, std::string> identify_ca_file(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return err(cannot_load(path, system_reason(errno)));
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

Result<std::string, std::string> read_ca_file(const std::string& path) {
  // Read here rather than by OpenSSL, so that the reason is the system's
  // ("Permission denied", "Is a directory") and not a parser's.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return err(cannot_load(path, system_reason(errno)));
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
      return err(cannot_load(path, "larger than 16 MiB"));
    }
  }
  std::fclose(file);
  if (read_error) return err(cannot_load(path, system_reason(read_error)));
  return pem;
}

Result<ContextPtr, std::string> ca_file_context(const std::string& path, const std::string& pem) {
  auto context = new_context(true);
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* items = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!items) {
    std::string reason = reason_of(ERR_peek_last_error());
    ERR_clear_error();
    return err(cannot_load(path, reason));
  }
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
    X509_INFO* item = sk_X509_INFO_value(items, i);
    if (item->x509 && X509_STORE_add_cert(store, item->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  ERR_clear_error();
  if (added == 0) return err(cannot_load(path, "no PEM certificate in it"));
  return context;
}

ContextPtr system_store_context() {
  auto context = new_context(true);
  SSL_CTX* handle = context->native_handle();
  // The files OpenSSL was built to use, or those that SSL_CERT_FILE and
  // SSL_CERT_DIR name. Missing ones are no error here: the handshake then
  // fails to verify, and says so.
  SSL_CTX_set_default_verify_paths(handle);
  const bool named = std::getenv(X509_get_default_cert_file_env()) || std::getenv(X509_get_default_cert_dir_env());
  if (!named && ::access(X509_get_default_cert_file(), R_OK) != 0) {
    for (const char* bundle : kKnownCaBundles) {
      if (::access(bundle, R_OK) == 0 && SSL_CTX_load_verify_locations(handle, bundle, nullptr) == 1) break;
    }
  }
  ERR_clear_error();
  return context;
}

ContextPtr unverified_context() { return new_context(false); }

}  // namespace pelorin::client::tls
