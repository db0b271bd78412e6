#include "python/state/fork_generation.hpp"

#include <atomic>

#include "core/sync/fork_guard.hpp"

namespace pelorin::python {

namespace {

std::atomic<unsigned>& generation() noexcept {
  // Never destroyed, like every state a fork hook touches.
  static auto* instance = [] {
    auto* created = new std::atomic<unsigned>{0};
    sync::guard_across_fork(nullptr, [created] { created->fetch_add(1); });
    return created;
  }();
  return *instance;
}

}  // namespace

unsigned fork_generation() noexcept { return generation().load(); }

}  // namespace pelorin::python
