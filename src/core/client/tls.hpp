#pragma once
// TLS for wss:// connections: the client contexts (protocol versions, the
// CA certificates to trust), each session's server name, and the texts of
// TLS failures. OpenSSL under Asio's SSL stream.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "core/client/connect_options.hpp"
#include "core/result.hpp"

namespace pelorin::client::tls {

// The client context for `options`: TLS 1.2 or newer, and unless
// verification is off, the gateway's certificate chain checked against the
// CA file or the system's store. Connections with the same options share a
// context (loading the system's store takes tens of milliseconds); a CA
// file is read again once it has changed. Otherwise the failure, as the
// text after "Communication error: ".
Result<std::shared_ptr<boost::asio::ssl::context>, std::string> client_context(const ConnectOptions& options);

// Sets up one session before its handshake: the server name (SNI) for a
// DNS name, and with verification on, the DNS name or IP address that the
// certificate must carry. Otherwise the failure, as above.
Status<std::string> prepare_session(SSL* ssl, const std::string& host, bool verify);

// What a failed TLS handshake says, after "Communication error: ".
std::string handshake_failure(const boost::system::error_code& ec, SSL* ssl);

// True for an error of the TLS layer (OpenSSL's or the SSL stream's).
bool is_tls_error(const boost::system::error_code& ec);

// An error as the failure texts show it: a TLS error by OpenSSL's reason,
// any other by its message.
std::string error_text(const boost::system::error_code& ec);

}  // namespace pelorin::client::tls
