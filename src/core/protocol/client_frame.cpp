/*
 * Writes the client side of WebSocket framing. client_frame_header sets out the FIN bit, opcode,
 * masked length and key. mask_payload XORs the payload with that key. MaskKeys supplies keys from
 * an xorshift128+ generator seeded from std::random_device. A caller takes one key from next() and
 * passes it to both the header and the masking, since each copies the key's bytes in memory order.
 */
#include "core/protocol/client_frame.hpp"

#include <cstring>
#include <random>

namespace pelorin::protocol {

ClientFrameHeader client_frame_header(bool text, std::uint64_t payload, std::uint32_t key) {
  ClientFrameHeader header{};
  auto& b = header.bytes;
  b[0] = 0x80 | (text ? 0x1 : 0x2);  // FIN, opcode
  std::size_t at = 2;
  // Lengths below 126 fit beside the mask bit. 126 adds a 16-bit big-endian length and 127 a
  // 64-bit one. For example, 300 gives b[1]=0xFE, b[2]=0x01, b[3]=0x2C and an 8-byte header.
  if (payload < 126) {
    b[1] = 0x80 | static_cast<unsigned char>(payload);
  } else if (payload <= 0xFFFF) {
    b[1] = 0x80 | 126;
    b[2] = static_cast<unsigned char>(payload >> 8);
    b[3] = static_cast<unsigned char>(payload);
    at = 4;
  } else {
    b[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) b[2 + i] = static_cast<unsigned char>(payload >> (56 - 8 * i));
    at = 10;
  }
  // Copied as it lies in memory, just as mask_payload reads it, so header and payload agree on any
  // host byte order.
  std::memcpy(&b[at], &key, 4);
  header.size = at + 4;
  return header;
}

void mask_payload(char* data, std::size_t size, std::uint32_t key) {
  // The key's bytes as they lie in memory, repeated over a word: a word of
  // payload at a time, then the rest byte by byte.
  unsigned char k[4];
  std::memcpy(k, &key, 4);
  std::uint64_t word;
  unsigned char pattern[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
  std::memcpy(&word, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= word;
    std::memcpy(data + i, &chunk, 8);
  }
  // The word loop stops at a multiple of 8, so i % 4 keeps the key's phase; byte 10 uses k[2].
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ k[i % 4]);
}

MaskKeys::MaskKeys() {
  std::random_device entropy;
  for (auto& half : state_) half = (std::uint64_t{entropy()} << 32) | entropy();
  // An all-zero xorshift state yields only zeros, so one bit is forced on.
  if ((state_[0] | state_[1]) == 0) state_[0] = 1;
}

std::uint32_t MaskKeys::next() {
  // xorshift128+
  std::uint64_t s1 = state_[0];
  const std::uint64_t s0 = state_[1];
  state_[0] = s0;
  s1 ^= s1 << 23;
  state_[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
  return static_cast<std::uint32_t>((state_[1] + s0) >> 32);
}

}  // namespace pelorin::protocol
