// The frames requests go out in when we write them ourselves: the header's
// length forms at their boundaries, and the masking as RFC 6455 says it
// (octet i of the payload XOR octet i % 4 of the key), at every alignment.

#include "core/protocol/client_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace pelorin::protocol {
namespace {

std::vector<unsigned> header_bytes(const ClientFrameHeader& header) {
  return {header.bytes.begin(), header.bytes.begin() + static_cast<std::ptrdiff_t>(header.size)};
}

TEST(ClientFrameTest, HeaderLengthFormsAtTheirBoundaries) {
  const std::uint32_t key = 0x04030201;  // octets 01 02 03 04 in memory on this (little-endian) machine
  struct Case {
    std::uint64_t payload;
    bool text;
    std::vector<unsigned> expected;
  };
  const Case cases[] = {
      {0, true, {0x81, 0x80, 1, 2, 3, 4}},
      {125, true, {0x81, 0x80 | 125, 1, 2, 3, 4}},
      {126, true, {0x81, 0x80 | 126, 0x00, 0x7E, 1, 2, 3, 4}},
      {65535, false, {0x82, 0x80 | 126, 0xFF, 0xFF, 1, 2, 3, 4}},
      {65536, true, {0x81, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}},
      {std::uint64_t{1} << 33, true, {0x81, 0x80 | 127, 0, 0, 0, 2, 0, 0, 0, 0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(header_bytes(client_frame_header(c.text, c.payload, key)), c.expected);
  }
}

TEST(ClientFrameTest, MaskingFollowsTheKeyOctetByOctetAndUndoesItself) {
  const std::uint32_t key = 0xA1B2C3D4;
  unsigned char octets[4];
  std::memcpy(octets, &key, 4);
  for (std::size_t size : {0, 1, 3, 7, 8, 9, 17, 300}) {
    SCOPED_TRACE(size);
    std::string original;
    for (std::size_t i = 0; i < size; ++i) original.push_back(static_cast<char>('a' + i % 26));
    std::string masked = original;
    mask_payload(masked.data(), masked.size(), key);
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(masked[i]), static_cast<unsigned char>(original[i]) ^ octets[i % 4]);
    }
    mask_payload(masked.data(), masked.size(), key);
    EXPECT_EQ(masked, original);
  }
}

TEST(ClientFrameTest, KeysDifferFromFrameToFrameAndBetweenGenerators) {
  MaskKeys first, second;
  std::set<std::uint32_t> seen;
  std::vector<std::uint32_t> a, b;
  for (int i = 0; i < 1000; ++i) {
    a.push_back(first.next());
    b.push_back(second.next());
    seen.insert(a.back());
  }
  EXPECT_GT(seen.size(), 990u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace pelorin::protocol
