#pragma once
// Making the client contexts of wss:// and loading what they trust: a CA
// file, the system's CA store. Blocking file work (a FIFO or a hung mount
// blocks even stat() or open()): only loader threads call this
// (tls_contexts.cpp), never the runtime's.

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "core/result.hpp"

namespace pelorin::client::tls {

using ContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// What tells a changed file from the one already loaded; a chmod changes
// the ctime, so a file made unreadable is read (and refused) again.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& other) const;
};

// The identity of the CA file at `path`, or the failure text.
Result<FileIdentity, std::string> identify_ca_file(const std::string& path);

// The PEM text of the CA file at `path` (at most 16 MiB), or the failure.
Result<std::string, std::string> read_ca_file(const std::string& path);

// A verifying context that trusts the certificates of `pem`, read from
// `path`, or the failure. No file work: only OpenSSL's.
Result<ContextPtr, std::string> ca_file_context(const std::string& path, const std::string& pem);

// A verifying context that trusts the system's CA store (OpenSSL reads it).
ContextPtr system_store_context();

// A context that verifies nothing.
ContextPtr unverified_context();

}  // namespace pelorin::client::tls
