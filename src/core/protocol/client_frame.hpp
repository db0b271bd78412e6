#pragma once
// The frames a WebSocket client sends its data messages in (RFC 6455 5.2):
// one final frame per message, text or binary, its payload masked with a
// key of four bytes. Written here rather than by Beast where we write
// requests ourselves: several in one write, or from the caller's thread.

#include <array>
#include <cstddef>
#include <cstdint>

namespace pelorin::protocol {

// The header of a final frame carrying `payload` bytes masked with `key`:
// 6 to 14 bytes.
struct ClientFrameHeader {
  std::array<unsigned char, 14> bytes;
  std::size_t size;
};
ClientFrameHeader client_frame_header(bool text, std::uint64_t payload, std::uint32_t key);

// Masks (or unmasks: the same operation) `size` bytes at `data` with `key`,
// whose bytes, first to last, are the key's four octets.
void mask_payload(char* data, std::size_t size, std::uint32_t key);

// Masking keys, unpredictable to anyone who sees earlier frames' keys: a
// generator seeded from the system's entropy. Not for use from two threads
// at once.
class MaskKeys {
 public:
  MaskKeys();
  std::uint32_t next();

 private:
  std::uint64_t state_[2];
};

}  // namespace pelorin::protocol
