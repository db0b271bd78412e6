#pragma once
// One message as received from (or written to) the WebSocket connection,
// independent of the WebSocket library.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace pelorin::protocol {

struct CloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
};

struct WebSocketMessage {
  struct Text { std::string text; };
  struct Binary { std::string bytes; };
  struct Ping { std::string payload; };
  struct Pong { std::string payload; };
  struct Close { std::optional<CloseFrame> frame; };
  struct Frame {};  // a raw frame; carries nothing for the client
  std::variant<Text, Binary, Ping, Pong, Close, Frame> v;

  // Debug form, e.g. Text("{...}") or Close(None), for tests' failure
  // messages; trace lines show a text message as it is.
  std::string diagnostic() const;
};

}  // namespace pelorin::protocol
