// libFuzzer target: any bytes, as any kind of WebSocket message, give an
// answer, no message or a client::Error; never an exception or a crash. A
// text that the one-pass reading reads, the full reading reads alike.
// Build and run with tools/fuzz.sh.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/graphql/response.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/protocol/answer_scan.hpp"
#include "core/protocol/message.hpp"

using namespace pelorin;

namespace {

void use(const std::string& text) {
  // Keeps the text forms in the run: they walk every decoded value.
  volatile std::size_t size = text.size();
  (void)size;
}

void decode_as_text(const std::string& bytes) {
  auto result = protocol::decode_message({protocol::WebSocketMessage::Text{bytes}});
  if (!result) {
    if (!result.error().is<client::Error::Decode>()) std::abort();
    use(result.error().diagnostic());
    return;
  }
  if (!result->has_value()) std::abort();  // a text message is an answer or an error
  const auto& answer = std::get<0>((**result).v);
  use(graphql::text_form(answer.data));
  if (answer.data && answer.data->errors) use(graphql::text_form(*answer.data->errors));
  if (answer.data && answer.data->data) use(json::write_sorted(*answer.data->data));
}

// The one-pass reading reads a text only as the full reading does.
void compare_readings(const std::string& bytes) {
  auto one_pass = protocol::scan_answer(bytes);
  if (!one_pass) return;
  auto full = protocol::detail::read_answer(bytes);
  if (!full) std::abort();
  const auto& a = std::get<0>(one_pass->v);
  const auto& b = std::get<0>(full->v);
  if (a.request_id != b.request_id || a.error != b.error || a.data.has_value() != b.data.has_value()) std::abort();
  if (!a.data) return;
  if (a.data->errors || a.data->extensions || b.data->errors || b.data->extensions) std::abort();
  if (a.data->data.has_value() != b.data->data.has_value()) std::abort();
  // Equal values, the record of repeated keys included.
  if (a.data->data && *a.data->data != *b.data->data) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    decode_as_text(bytes);
    compare_readings(bytes);
    if (protocol::decode_message({protocol::WebSocketMessage::Binary{bytes}}).ok()) std::abort();
    auto close = protocol::decode_message({protocol::WebSocketMessage::Close{protocol::CloseFrame{1000, bytes}}});
    if (close.ok()) std::abort();
    use(close.error().diagnostic());
    use(protocol::WebSocketMessage{protocol::WebSocketMessage::Text{bytes}}.diagnostic());
  } catch (...) {
    std::abort();  // nothing may escape
  }
  return 0;
}
