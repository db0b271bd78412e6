#include "python/state/module_state.hpp"

#include "core/sync/fork_guard.hpp"

namespace pelorin::python {

ModuleState& state() noexcept {
  // Leaked on purpose: see the header.
  static ModuleState* instance = [] {
    auto* created = new ModuleState;
    // The forking thread holds the GIL (os.fork), so the table is
    // consistent; its entries only name queues of the parent, which are left
    // alone.
    sync::guard_across_fork(nullptr, [created] {
      created->delivery_queues.clear();
      created->delivery_queues_swept_at = 0;
    });
    return created;
  }();
  return *instance;
}

}  // namespace pelorin::python
