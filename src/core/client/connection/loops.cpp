// The loops of a gateway connection: read_message and end_of_read (one read
// and what it says of the end), the sender loop and the receiver loop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include "core/client/connection/loops.hpp"
#include "core/client/message_handler.hpp"
#include "core/client/tls.hpp"
#include "core/json/quoted.hpp"
#include "core/protocol/client_frame.hpp"

namespace pelorin::client::conn {

namespace {

// The first part of a message is read into a small buffer: it is prepared
// before the read waits, and so is held for as long as the connection is
// idle. The rest of the message, there once the first part is, follows in
// larger parts.
constexpr std::size_t kFirstReadBytes = 256;
constexpr std::size_t kNextReadBytes = std::size_t{1} << 20;

// One read of the connection, as handle_message takes it. A read that our
// own side ended (close() or the keep-alive) gives a read error, which the
// receiver loop does not handle. The payload is read straight into the text
// it is handed on in.
asio::awaitable<ReadItem> read_message(Connection& connection) {
  auto& ws = connection.ws;
  std::string payload;
  // Unbounded here: the stream's message limit is the one that speaks.
  auto buffer = asio::dynamic_buffer(payload);
  error_code ec;
  for (std::size_t limit = kFirstReadBytes;; limit = kNextReadBytes) {
    std::tie(ec, std::ignore) = co_await ws.async_read_some(buffer, limit);
    if (ec || ws.is_message_done()) break;
  }
  if (connection.closing && ec) co_return err(ec.message());
  throw_if_aborted(ec);
  if (ec == websocket::error::closed) {
    protocol::WebSocketMessage::Close close;
    const auto& reason = ws.reason();
    if (reason.code != websocket::close_code::none) {
      close.frame = protocol::CloseFrame{static_cast<std::uint16_t>(reason.code),
                                       std::string(reason.reason.data(), reason.reason.size())};
    }
    co_return protocol::WebSocketMessage{std::move(close)};
  }
  if (ec) co_return err(tls::error_text(ec));
  if (ws.got_text()) co_return protocol::WebSocketMessage{protocol::WebSocketMessage::Text{std::move(payload)}};
  co_return protocol::WebSocketMessage{protocol::WebSocketMessage::Binary{std::move(payload)}};
}

// Why the connection ends with this read, when the read itself says so: the
// gateway's close frame, or a failed read.
std::optional<std::string> end_of_read(const ReadItem& item) {
  if (!item) return "the connection failed: " + item.error();
  const auto* close = std::get_if<protocol::WebSocketMessage::Close>(&item.value().v);
  if (!close) return std::nullopt;
  if (!close->frame) return std::string("the gateway closed the connection without a close code");
  std::string text = "the gateway closed the connection with code " + std::to_string(close->frame->code);
  if (!close->frame->reason.empty()) {
    text += " and reason ";
    json::append_quoted(text, close->frame->reason);
  }
  return text;
}

// The code of the gateway's close frame, when this read is one that has a code.
std::optional<std::uint16_t> close_code_of(const ReadItem& item) {
  if (!item) return std::nullopt;
  const auto* close = std::get_if<protocol::WebSocketMessage::Close>(&item.value().v);
  if (!close || !close->frame) return std::nullopt;
  return close->frame->code;
}

}  // namespace

// A message as one trace line shows it: a text message's JSON as it is on
// the wire (one line even when the text has line breaks), the rest by kind
// and size, or a close frame's code and reason.
std::string traffic_text(const protocol::WebSocketMessage& message) {
  using M = protocol::WebSocketMessage;
  auto sized = [](std::string_view kind, const std::string& bytes) {
    return std::string(kind) + " (" + std::to_string(bytes.size()) + " bytes)";
  };
  if (const auto* text = std::get_if<M::Text>(&message.v)) return text->text;
  if (const auto* binary = std::get_if<M::Binary>(&message.v)) return sized("binary message", binary->bytes);
  if (const auto* ping = std::get_if<M::Ping>(&message.v)) return sized("ping", ping->payload);
  if (const auto* pong = std::get_if<M::Pong>(&message.v)) return sized("pong", pong->payload);
  if (const auto* close = std::get_if<M::Close>(&message.v)) {
    if (!close->frame) return "close frame without a close code";
    std::string text = "close frame with code " + std::to_string(close->frame->code);
    if (!close->frame->reason.empty()) {
      text += " and reason ";
      json::append_quoted(text, close->frame->reason);
    }
    return text;
  }
  return "raw frame";
}

namespace {

// At most this many requests, and about this many bytes, go out in one write.
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kBatchBytes = std::size_t{256} << 10;
// Kept between writes up to this many entries: an idle connection keeps
// little, a busy one does not allocate for every write.
constexpr std::size_t kKeptEntries = 4;

// The gate for the sender loop's write, at once when it is free.
asio::awaitable<void> take_gate(Connection& connection) {
  WriteGate& gate = *connection.gate;
  if (gate.try_enter(WriteGate::Holder::sender)) co_return;
  // Named before the co_await: GCC 12 copies a temporary that holds an
  // executor into the coroutine frame byte for byte, and its strand's count
  // goes wrong.
  const Strand executor = connection.ws.get_executor();
  auto park = [&gate, &executor](auto handler) {
    // Freed since try_enter(): the gate is ours, and the handler unused.
    if (gate.enter(WriteGate::Holder::sender, [&handler] { return WriteGate::Resume(std::move(handler)); })) {
      asio::post(executor, std::move(handler));
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(park, asio::use_awaitable);
}

// The data a queued message carries: its payload and whether it is text.
std::optional<std::pair<std::string*, bool>> data_of(protocol::WebSocketMessage& message) {
  if (auto* text = std::get_if<protocol::WebSocketMessage::Text>(&message.v)) return std::pair{&text->text, true};
  if (auto* binary = std::get_if<protocol::WebSocketMessage::Binary>(&message.v)) {
    return std::pair{&binary->bytes, false};
  }
  return std::nullopt;  // only data messages are ever queued
}

template <class Vector>
void clear_keeping_little(Vector& entries) {
  entries.clear();
  if (entries.capacity() > kKeptEntries) Vector().swap(entries);
}

}  // namespace

// Writes the queued messages until the queue ends, a write fails (which
// ends the connection), the shutdown signal comes or the connection is
// closing. However it ends, it closes the queue (so later requests are
// refused at once), drops what is still queued and ends every waiting
// request with "no response".
//
// Over ws:// it takes every message queued by then (up to a bound) and
// writes them together, each its own frame, in the order they were queued;
// over wss:// Beast writes them one at a time.
asio::awaitable<void> sender_loop(OutgoingReceiver message_stream, std::shared_ptr<Connection> connection,
                                  std::shared_ptr<PendingRequests> operations, sync::ShutdownReceiver shutdown,
                                  std::shared_ptr<const TokenRedactor> redactor) {
  struct CleanUp {
    OutgoingReceiver& messages;
    PendingRequests& operations;
    ~CleanUp() {
      messages.close();
      while (messages.try_receive()) {
      }
      operations.clear();
    }
  } clean_up{message_stream, *operations};

  // The signal wakes a receive that waits for the next message.
  shutdown.on_fire([interrupter = message_stream.interrupter()] { interrupter.interrupt(); });
  std::minstd_rand coin(std::random_device{}());
  std::optional<protocol::MaskKeys> masks;
  if (connection->gate) masks.emplace();
  std::vector<protocol::WebSocketMessage> batch;
  std::vector<protocol::ClientFrameHeader> headers;
  std::vector<asio::const_buffer> buffers;

  for (;;) {
    // A closing connection sends nothing more, not even what is queued.
    if (connection->closing) co_return;
    // When a message and the signal are both there, either may go first, by
    // a coin toss on purpose: the loop waits on both at once, and neither is
    // preferred, so that a caller can rely on neither order (a message
    // queued as the connection ends may or may not be written).
    if (shutdown.fired() && (!message_stream.has_item() || coin() % 2 == 0)) co_return;

    auto next = co_await message_stream.receive();
    if (std::holds_alternative<sync::QueueEnded>(next)) co_return;
    if (std::holds_alternative<sync::QueueInterrupted>(next)) continue;
    auto& message = std::get<protocol::WebSocketMessage>(next);

    if (!connection->gate) {
      if (log::enabled(log::Level::trace)) {
        log_traffic(*connection, "send", "Sending message to ", *redactor, traffic_text(message));
      }
      auto data = data_of(message);
      if (!data) continue;
      connection->ws.text(data->second);
      connection->ws.binary(!data->second);
      std::string_view payload = *data->first;
      connection->ws.fit_write_buffer(payload.size());
      connection->end_record->count_written();  // from here on the gateway may see it
      auto [ec, written] = co_await connection->ws.async_write(asio::buffer(payload.data(), payload.size()));
      if (connection->closing) co_return;
      throw_if_aborted(ec);
      if (ec) {
        // The socket closes too: a gateway that keeps its side open would
        // otherwise hold the receiver loop's read, with no keep-alive left
        // to end it.
        connection->end(Error::send(tls::error_text(ec)).display(), How::close_now);
        co_return;
      }
      continue;
    }

    // What else is queued by now goes in the same write.
    std::size_t bytes = 0;
    batch.push_back(std::move(message));
    while (batch.size() < kBatchMessages && bytes < kBatchBytes) {
      if (auto data = data_of(batch.back())) bytes += data->first->size();
      auto more = message_stream.try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    for (auto& queued : batch) {
      if (log::enabled(log::Level::trace)) {
        log_traffic(*connection, "send", "Sending message to ", *redactor, traffic_text(queued));
      }
      auto data = data_of(queued);
      if (!data) continue;
      std::string& payload = *data->first;
      const std::uint32_t key = masks->next();
      headers.push_back(protocol::client_frame_header(data->second, payload.size(), key));
      protocol::mask_payload(payload.data(), payload.size(), key);
    }
    std::size_t header = 0;
    for (auto& queued : batch) {
      auto data = data_of(queued);
      if (!data) continue;
      const auto& frame = headers[header++];
      buffers.push_back(asio::buffer(frame.bytes.data(), frame.size));
      buffers.push_back(asio::buffer(*data->first));
    }
    co_await take_gate(*connection);
    // The wait may have outlasted the socket: they never leave then.
    if (connection->gate->closed() || connection->over()) {
      connection->gate->resume(connection->gate->leave());
      co_return;
    }
    // From here on the gateway may see them.
    for (std::size_t i = 0; i < headers.size(); ++i) connection->end_record->count_written();
    HeldWrites writer(connection->ws.socket());
    auto [ec, written] = co_await asio::async_write(writer, buffers, as_result);
    connection->gate->resume(connection->gate->leave());
    clear_keeping_little(buffers);
    clear_keeping_little(headers);
    clear_keeping_little(batch);
    if (connection->closing) co_return;
    throw_if_aborted(ec);
    if (ec) {
      connection->end(Error::send(tls::error_text(ec)).display(), How::close_now);
      co_return;
    }
  }
}

// Reads and handles everything the gateway sends until the connection ends
// or a message can't be handled, then records why and fires the shutdown
// signal.
asio::awaitable<void> receiver_loop(std::shared_ptr<Connection> connection, OutgoingSender sender,
                                    std::shared_ptr<PendingRequests> operations, sync::ShutdownSender shutdown,
                                    std::shared_ptr<const TokenRedactor> redactor) {
  auto& ws = connection->ws;
  // Pings are answered by Beast inside the read; they, and the pongs of the
  // keep-alive, show only here.
  ws.control_callback([redactor, keep_alive = connection.get()](ControlFrame kind, beast::string_view payload) {
    if (kind == ControlFrame::pong) {
      keep_alive->pong_received = true;
      keep_alive->pong_timer.cancel();
    }
    if (!log::enabled(log::Level::trace)) return;
    std::string bytes(payload);
    protocol::WebSocketMessage message;
    if (kind == ControlFrame::ping) message.v = protocol::WebSocketMessage::Ping{std::move(bytes)};
    else if (kind == ControlFrame::pong) message.v = protocol::WebSocketMessage::Pong{std::move(bytes)};
    else return;  // the close frame comes back from the read itself
    log_traffic(*keep_alive, "receive", "Received message from ", *redactor, traffic_text(message));
  });

  std::optional<std::string> reason;  // none when the end came from our side, which recorded why
  std::optional<std::uint16_t> close_code;  // the gateway's, with its close frame
  for (;;) {
    ReadItem item = co_await read_message(*connection);
    if (connection->closing) break;
    // A failed read is no message: the connection's end says what failed.
    if (item && log::enabled(log::Level::trace)) {
      log_traffic(*connection, "receive", "Received message from ", *redactor, traffic_text(item.value()));
    }
    auto ending = end_of_read(item);
    auto item_close_code = close_code_of(item);
    auto handled = handle_message(std::move(item), sender, *operations, connection->peer);
    if (!handled) {
      // Connection::end logs why, once.
      reason = ending ? std::move(*ending) : handled.error().display();
      close_code = item_close_code;
      break;
    }
  }
  connection->end(std::move(reason), How::leave_socket, close_code);
  // False when the sender loop has ended already (a close, a failed write):
  // nothing is left to stop.
  static_cast<void>(shutdown.fire());
}

}  // namespace pelorin::client::conn
