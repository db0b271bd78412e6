#pragma once
// Why opening a connection failed: what failed and its details, as values
// (ConnectFailure), and the text after "Communication error: ", made once
// from them where the failure arises.

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "core/error/connect_failure.hpp"

namespace pelorin::client::conn {

struct OpenFailure {
  std::string text;
  ConnectFailure failure;

  // The URL can't be used: `text` is "URL error: ..." or, for a URL that
  // does not parse, "HTTP format error: ...".
  static OpenFailure url(std::string text);
  // "open timeout: the connection was not opened within <seconds> s".
  static OpenFailure timeout(double seconds);
  // TLS failed: `text` is "TLS error: ...". `network` when the network cut
  // the handshake short rather than TLS refusing it.
  static OpenFailure tls(std::string text, bool network);
  // "IO error: <message>": resolving, TCP or the socket failed, with the
  // OS error number when the error is the OS's.
  static OpenFailure io(const boost::system::error_code& ec);
  // "HTTP error: <status> <reason>": the handshake was answered with that
  // status instead of an upgrade.
  static OpenFailure http_refused(unsigned status, std::string_view reason);
  // "WebSocket protocol error: <message>": an answer that breaks the
  // WebSocket protocol.
  static OpenFailure protocol(const boost::system::error_code& ec);
};

}  // namespace pelorin::client::conn
