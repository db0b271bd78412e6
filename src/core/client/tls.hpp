#pragma once
// TLS for wss:// connections: each session's server name, and the texts of
// TLS failures. OpenSSL under the TlsSocket (connection/tls_socket.hpp), with
// Asio's error codes; the client contexts are made in tls_contexts.hpp.

#include <optional>
#include <string>

#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "core/result.hpp"

namespace pelorin::client::tls {

// Sets up one session before its handshake: the server name (SNI) for a
// DNS name, and with verification on, the DNS name or IP address that the
// certificate must carry. Otherwise the failure, as the text after
// "Communication error: ".
Status<std::string> prepare_session(SSL* ssl, const std::string& host, bool verify);

// What a failed TLS handshake says, after "Communication error: "; nothing
// when the socket failed under it, which is no failure of TLS.
std::optional<std::string> handshake_failure(const boost::system::error_code& ec, SSL* ssl);

// True for an error of the TLS layer (OpenSSL's, or the SSL stream's codes).
bool is_tls_error(const boost::system::error_code& ec);

// True when a handshake failed for the network's sake rather than TLS's:
// the socket failed, or the peer closed the connection, with the TLS stream
// cut short or before any TLS.
bool network_failure(const boost::system::error_code& ec);

// OpenSSL's reason for an error code, without the library name that Asio's
// messages add ("certificate verify failed", not "... (SSL routines)").
std::string reason_of(unsigned long code);

// An error as the failure texts show it: a TLS error by OpenSSL's reason,
// any other by its message.
std::string error_text(const boost::system::error_code& ec);

}  // namespace pelorin::client::tls
