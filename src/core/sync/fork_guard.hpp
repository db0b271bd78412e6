#pragma once
// Keeps process-wide state sound across fork(), which copies only the
// calling thread: a lock another thread held at that moment stays held in
// the child for ever, over state it may have left half-changed.
//
// One technique serves every such state. Its lock is taken before fork()
// and let go right after it, in the parent and in the child alike, so the
// child inherits it free over consistent state; the child then drops what
// belonged to the parent's threads and keeps the rest (the TLS contexts'
// cache survives a fork). The other way round, building locks anew in the
// child, would leave whatever they guarded possibly half-changed, so nothing
// could be kept, and it rebuilds a mutex that may be locked.
//
// A guarded lock is held only briefly: never across a wait for another
// thread (the GIL included) nor while taking another guarded lock. fork()
// then waits at most for those short spells, and the order the locks are
// taken in does not matter.

#include <functional>
#include <mutex>

namespace pelorin::sync {

// From now on, `mutex` is held across every fork() of the process, and in
// the child `reset_in_child` runs once every guarded lock is free again (so
// it may call into another guarded state). Either may be left out: a state
// that the GIL guards has no mutex, and a cache kept whole needs no reset.
// The reset must not throw. Call it once per state, which must live as long
// as the process. Any thread; without memory to record it, the state stays
// unguarded.
void guard_across_fork(std::mutex* mutex, std::function<void()> reset_in_child) noexcept;

}  // namespace pelorin::sync
