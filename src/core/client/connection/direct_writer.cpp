#include "core/client/connection/direct_writer.hpp"

#include <sys/uio.h>

#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/client/connection/loops.hpp"
#include "core/client/tls.hpp"

namespace pelorin::client::conn {

namespace {

// On the connection's thread: the rest of a frame the caller began, before
// any other writer's bytes (the caller holds the gate until it has gone).
void write_rest(std::shared_ptr<Connection> connection, std::shared_ptr<WriteGate> gate, std::string rest) {
  if (!connection) {
    (void)gate->leave();  // the socket has gone with it
    return;
  }
  auto bytes = std::make_shared<std::string>(std::move(rest));
  auto writer = std::make_shared<HeldWrites>(connection->ws.socket());
  asio::async_write(*writer, asio::buffer(*bytes),
                    [connection, writer, bytes](error_code ec, std::size_t) {
                      connection->gate->resume(connection->gate->leave());
                      if (ec && !connection->closing) {
                        connection->end(Error::send(tls::error_text(ec)).display(), How::close_now);
                      }
                    });
}

}  // namespace

DirectWriter::DirectWriter(const std::shared_ptr<Connection>& connection)
    : connection_(connection),
      gate_(connection->gate),
      end_record_(connection->end_record),
      peer_(connection->peer),
      redactor_(connection->redactor),
      strand_(connection->ws.get_executor()) {}

bool DirectWriter::try_write(protocol::WebSocketMessage& message) {
  std::string* payload = nullptr;
  bool text = true;
  if (auto* data = std::get_if<protocol::WebSocketMessage::Text>(&message.v)) {
    payload = &data->text;
  } else if (auto* bytes = std::get_if<protocol::WebSocketMessage::Binary>(&message.v)) {
    payload = &bytes->bytes;
    text = false;
  } else {
    return false;
  }
  const std::uint32_t key = masks_.next();
  const protocol::ClientFrameHeader header = protocol::client_frame_header(text, payload->size(), key);
  // The trace line shows the message as it is before masking; it is written
  // only when the message goes here.
  std::string traced;
  if (log::enabled(log::Level::trace)) traced = traffic_text(message);
  protocol::mask_payload(payload->data(), payload->size(), key);
  const iovec buffers[2] = {{const_cast<unsigned char*>(header.bytes.data()), header.size},
                            {payload->data(), payload->size()}};
  const WriteGate::DirectResult result = gate_->write_now(buffers);
  if (result.outcome == WriteGate::Direct::not_now) {
    protocol::mask_payload(payload->data(), payload->size(), key);  // as it was
    return false;
  }
  // Before the caller awaits the answer, and so before anything reads it.
  end_record_->count_written();
  if (!traced.empty()) log_traffic(peer_, "send", "Sending message to ", *redactor_, std::move(traced));
  switch (result.outcome) {
    case WriteGate::Direct::written:
    case WriteGate::Direct::not_now:
      break;
    case WriteGate::Direct::partial: {
      std::string rest;
      const std::size_t total = header.size + payload->size();
      rest.reserve(total - result.sent);
      for (const iovec& buffer : buffers) rest.append(static_cast<const char*>(buffer.iov_base), buffer.iov_len);
      rest.erase(0, result.sent);
      asio::post(strand_, [connection = connection_, gate = gate_, rest = std::move(rest)]() mutable {
        write_rest(connection.lock(), std::move(gate), std::move(rest));
      });
      break;
    }
    case WriteGate::Direct::failed:
      asio::post(strand_, [connection = connection_, error = result.error] {
        auto alive = connection.lock();
        if (alive && !alive->closing) alive->end(Error::send(tls::error_text(error)).display(), How::close_now);
      });
      break;
  }
  return true;
}

}  // namespace pelorin::client::conn
