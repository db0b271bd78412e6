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

#include "core/client/abandoned_ids.hpp"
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

  // Request `id` is the only one waiting for its answer.
  bool only(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return entries_.size() == 1 && entries_.begin()->first == id;
  }

  // The caller of request `id` stopped waiting: its entry goes now, and a
  // late answer to it will be recognised (and dropped) by
  // take_abandoned().
  void abandon(std::uint64_t id) {
    std::optional<ReplySender> dropped;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;  // answered meanwhile, or cleared
    dropped.emplace(std::move(it->second));
    entries_.erase(it);
    abandoned_.mark(id);
  }

  // Whether `id` belongs to a request whose caller stopped waiting.
  bool take_abandoned(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return abandoned_.take(id);
  }

  // Ends every waiting request without an answer ("no response").
  void clear() {
    std::unordered_map<std::uint64_t, ReplySender> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    abandoned_.clear();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, ReplySender> entries_;
  AbandonedIds abandoned_;
};

}  // namespace pelorin::client
