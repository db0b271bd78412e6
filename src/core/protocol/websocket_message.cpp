/*
 * Renders a WebSocketMessage as a debug string. A generic visitor picks the branch for the held
 * alternative at compile time. Text and close reasons go through json::quoted, and binary, ping
 * and pong payloads show only their byte count.
 */
#include "core/protocol/websocket_message.hpp"

#include <type_traits>

#include "core/json/quoted.hpp"

namespace pelorin::protocol {

std::string WebSocketMessage::diagnostic() const {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        // Payloads other than text are shown by size only: they may be large
        // and need not be text.
        auto sized = [](std::string_view name, const std::string& bytes) {
          // For example, a 5-byte ping shows as Ping(5 bytes).
          return std::string(name) + "(" + std::to_string(bytes.size()) + " bytes)";
        };
        if constexpr (std::is_same_v<M, Text>) {
          return "Text(" + json::quoted(m.text) + ")";
        } else if constexpr (std::is_same_v<M, Binary>) {
          return sized("Binary", m.bytes);
        } else if constexpr (std::is_same_v<M, Ping>) {
          return sized("Ping", m.payload);
        } else if constexpr (std::is_same_v<M, Pong>) {
          return sized("Pong", m.payload);
        } else if constexpr (std::is_same_v<M, Close>) {
          // A close without a frame prints as Close(None). With one, its code and quoted reason
          // are written in a Some(CloseFrame {...}) form.
          if (!m.frame) return "Close(None)";
          return "Close(Some(CloseFrame { code: " + std::to_string(m.frame->code) +
                 ", reason: " + json::quoted(m.frame->reason) + " }))";
        } else {
          // Any new alternative added to the variant fails to compile here until it gets its own
          // branch.
          static_assert(std::is_same_v<M, Frame>);
          return "Frame";
        }
      },
      v);
}

}  // namespace pelorin::protocol
