#pragma once
// The identifiers of requests whose callers stopped waiting before the
// answer came (cancelled or timed out). Their late answers are dropped
// instead of ending the connection as answers to unknown requests.
//
// Identifiers are given out in sequence, so one bit per identifier in a
// window around the ones still remembered is enough: 20,000 abandoned
// requests take 2.5 KiB. Requests in flight together are abandoned in any
// order (a later one may time out or be cancelled first), so the window
// grows backwards as well as forwards. It is bounded: it spans at most
// kWindow identifiers (128 KiB); an abandoned identifier that falls out of
// it is forgotten, and its answer, should it ever come, is then unknown.

#include <cstddef>
#include <cstdint>

#include "core/sync/compact_fifo.hpp"

namespace pelorin::client {

class AbandonedIds {
 public:
  static constexpr std::uint64_t kWindow = std::uint64_t{1} << 20;

  void mark(std::uint64_t id) {
    if (words_.empty()) base_ = id & ~kLowBits;
    if (id < base_) {
      // Older than every identifier remembered: the window reaches back to
      // it unless that would make it too wide.
      const std::uint64_t start = id & ~kLowBits;
      if (base_ + words_.size() * kBits - start > kWindow) return;
      words_.push_front(static_cast<std::size_t>((base_ - start) / kBits), 0);
      base_ = start;
    }
    // Slide the window forward when `id` lies beyond it.
    while (id - base_ >= kWindow) {
      words_.pop_front();
      base_ += kBits;
      if (words_.empty()) base_ = id & ~kLowBits;
    }
    std::size_t index = static_cast<std::size_t>((id - base_) / kBits);
    if (index >= words_.size()) words_.resize(index + 1, 0);
    words_[index] |= bit(id);
  }

  // Whether `id` was abandoned; forgets it either way.
  bool take(std::uint64_t id) {
    if (words_.empty() || id < base_ || id - base_ >= words_.size() * kBits) return false;
    auto& word = words_[static_cast<std::size_t>((id - base_) / kBits)];
    bool marked = (word & bit(id)) != 0;
    word &= ~bit(id);
    // Answered old entries release their memory.
    while (!words_.empty() && words_.front() == 0) {
      words_.pop_front();
      base_ += kBits;
    }
    return marked;
  }

  void clear() { words_.clear(); }

 private:
  static constexpr std::uint64_t kBits = 64;
  static constexpr std::uint64_t kLowBits = kBits - 1;
  static std::uint64_t bit(std::uint64_t id) { return std::uint64_t{1} << (id & kLowBits); }

  std::uint64_t base_ = 0;  // a multiple of kBits
  sync::CompactFifo<std::uint64_t> words_;
};

}  // namespace pelorin::client
