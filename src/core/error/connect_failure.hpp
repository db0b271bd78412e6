#pragma once
// What made connecting fail, as values a program can act on; the error's
// text says the same to a person and is made from them where the failure
// arises, never read back.

#include <cstdint>
#include <optional>
#include <string>

namespace pelorin {

struct ConnectFailure {
  enum class What : std::uint8_t {
    url,           // the URL can't be used; nothing was resolved or connected
    timeout,       // the open timeout expired
    tls,           // TLS: the context, the session's set-up or its handshake
    io,            // resolving, TCP or the socket failed
    http_refused,  // the handshake's answer was an HTTP status, not an upgrade
    protocol,      // the handshake's answer breaks the WebSocket protocol
  };
  What what = What::io;
  // http_refused: the answer's status (401, 503, ...).
  std::optional<std::uint16_t> http_status;
  // io: the OS error number (ECONNREFUSED, ...), when the OS gave one; a
  // name that did not resolve or a stream that ended has none.
  std::optional<int> os_errno;
  // The network failed it (the name did not resolve, TCP did not connect,
  // the socket failed, or the peer closed the connection during the TLS or
  // WebSocket handshake): it may pass, unlike a failure of the URL, of TLS
  // or of the answer to the handshake.
  bool network = false;
  // Where it tried to connect: the URL's host (IPv6 without brackets) and
  // port (the scheme's when the URL has none). None when the URL gave none
  // that can be used.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
};

}  // namespace pelorin
