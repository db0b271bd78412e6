/*
 * Prepares each TLS session's server name and certificate host check, and turns OpenSSL and Asio
 * error codes into the texts shown after "Communication error: ". Failed handshakes are sorted
 * into TLS failures and network failures.
 */
#include "core/client/tls.hpp"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/json/quoted.hpp"

namespace pelorin::client::tls {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

}  // namespace

// ERR_reason_error_string gives null when it has no reason text for the code. The formatted error
// string then stands instead, cut to fit the 256-byte buffer.
std::string reason_of(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Status<std::string> prepare_session(SSL* ssl, const std::string& host, bool verify) {
  error_code not_an_address;
  // The parse only classifies host. If it fails, host is a DNS name, which gets SNI and, with
  // verification on, a host-name check. An address gets only an IP check.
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
  // Drops whatever the calls above left on this thread's OpenSSL error queue, so later error
  // lookups do not pick it up.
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

// stream_truncated is the SSL stream's own code but counts as the network's. Every other TLS code
// counts as a TLS failure.
bool network_failure(const error_code& ec) { return ec == ssl::error::stream_truncated || !is_tls_error(ec); }

std::string error_text(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) return reason_of(static_cast<unsigned long>(ec.value()));
  if (ec == ssl::error::stream_truncated) return "stream truncated (TCP closed without a TLS close_notify)";
  return ec.message();
}

std::optional<std::string> handshake_failure(const error_code& ec, SSL* ssl) {
  if (ec.category() == asio::error::get_ssl_category()) {
    auto code = static_cast<unsigned long>(ec.value());
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      // The verify result names the exact certificate problem, which the generic "certificate
      // verify failed" reason does not.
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
  // The server hanging up mid-handshake shows as eof or as a truncated stream. Other non-TLS
  // errors give nullopt.
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) {
    return "TLS error: the server closed the connection during the TLS handshake";
  }
  if (is_tls_error(ec)) return "TLS error: " + error_text(ec);
  return std::nullopt;
}

}  // namespace pelorin::client::tls
