/*
 * Names a WebSocket close code: registered codes by a switch, and any other by the range it falls
 * in.
 */
#include "core/error/close_code_name.hpp"

namespace pelorin {

std::string_view close_code_name(std::uint16_t code) noexcept {
  switch (code) {
    case 1000: return "normal closure";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status received";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1014: return "bad gateway";
    case 1015: return "TLS handshake failure";
    case 3000: return "unauthorized";
    case 3003: return "forbidden";
    case 3008: return "timeout";
    default: break;
  }
  // The ranges are checked after the switch, so 3000, 3003 and 3008 keep their names. Unnamed 1004
  // and 1016 give "reserved", and 999 or 5000 give "not a valid close code".
  if (code >= 4000 && code <= 4999) return "private use";
  if (code >= 3000 && code <= 3999) return "registered for libraries and applications";
  if (code >= 1000 && code <= 2999) return "reserved";
  return "not a valid close code";
}

}  // namespace pelorin
