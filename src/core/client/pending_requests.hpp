#pragma once
// The pending-request table of one connection: request identifier to the
// producer of that request's reply queue. Each operation holds the lock for
// one insertion, removal or clearing and never waits under it, so a plain
// mutex serves; the producers dropped by clear() are dropped outside it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/client/client.hpp"

namespace pelorin::client {

using ReplySender = sync::OneShotSender<Reply>;

class PendingRequests {
 public:
  void insert(std::uint64_t id, ReplySender reply) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(id, std::move(reply));
  }

  std::optional<ReplySender> remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    std::optional<ReplySender> reply(std::move(it->second));
    entries_.erase(it);
    return reply;
  }

  // Ends every waiting request without an answer ("no response").
  void clear() {
    std::unordered_map<std::uint64_t, ReplySender> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, ReplySender> entries_;
};

}  // namespace pelorin::client
