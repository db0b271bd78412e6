#pragma once
// The gateway client's own error type. It never leaves the core library as
// such: the facade turns it into PelorinError's GenericError by its display.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace pelorin::client {

class Error {
 public:
  struct Unknown { std::string text; };
  struct Close { std::string text; };
  struct Decode { std::string text; };
  struct Send { std::string text; };
  struct SenderShutdown { std::string text; };
  struct BinaryMessagesNotSupported {};
  struct GatewayError { std::string text; };
  using Variant = std::variant<Unknown, Close, Decode, Send, SenderShutdown,
                               BinaryMessagesNotSupported, GatewayError>;

  Error(Variant v) : v_(std::move(v)) {}

  static Error unknown(std::string text) { return Error(Unknown{std::move(text)}); }
  static Error close(std::string text) { return Error(Close{std::move(text)}); }
  static Error decode(std::string text) { return Error(Decode{std::move(text)}); }
  static Error send(std::string text) { return Error(Send{std::move(text)}); }
  static Error sender_shutdown(std::string text) { return Error(SenderShutdown{std::move(text)}); }
  static Error binary_messages_not_supported() { return Error(BinaryMessagesNotSupported{}); }
  static Error gateway_error(std::string text) { return Error(GatewayError{std::move(text)}); }

  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(v_); }

  // Why the connection had ended, for a request that failed because it had
  // ("keep-alive timeout: ..."); not part of the display text.
  const std::optional<std::string>& cause() const noexcept { return cause_; }
  Error&& with_cause(std::optional<std::string> cause) && {
    cause_ = std::move(cause);
    return std::move(*this);
  }

  // For a request that failed because its connection had ended: the
  // gateway's close code, when its close frame had one, and whether the
  // request had been handed to the socket write (so the gateway may have
  // acted on it). Not part of the display text either.
  struct Ending {
    std::optional<std::uint16_t> close_code;
    bool sent = false;
  };
  const std::optional<Ending>& ending() const noexcept { return ending_; }
  Error&& with_ending(Ending ending) && {
    ending_ = ending;
    return std::move(*this);
  }

  // Marks the text as the module's own fixed words, which redaction leaves
  // whole (PelorinError::with_own_text); the cause is redacted all the same.
  Error&& with_own_text() && {
    own_text_ = true;
    return std::move(*this);
  }
  bool own_text() const noexcept { return own_text_; }

  // User-visible text, e.g. "unknown: no response".
  std::string display() const;
  // Debug form, e.g. Decode("Received message for unknown request"), for
  // tests' failure messages; log lines use display().
  std::string diagnostic() const;

 private:
  Variant v_;
  std::optional<std::string> cause_;
  std::optional<Ending> ending_;
  bool own_text_ = false;
};

}  // namespace pelorin::client
