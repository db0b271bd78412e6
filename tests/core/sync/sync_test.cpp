// The waiting primitives: FIFO mutex (and its bound of holders), bounded
// queue, one-shot channel, shutdown signal, and the task handles that
// cancel through them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/spawner/task_spawner.hpp"
#include "core/sync/async_mutex.hpp"
#include "core/sync/bounded_queue.hpp"
#include "core/sync/one_shot.hpp"
#include "core/sync/shutdown_signal.hpp"
#include "support/test_context.hpp"

namespace pelorin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the tasks of a test did, in order.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return entries;
  }
  std::size_t size() { return get().size(); }
};

class SyncTest : public ::testing::Test {
 protected:
  // A handler on `strand` that notes "<name> <outcome>": "ok" (success),
  // "aborted" (its cancellation slot was emitted) or "refused" (shut_down).
  auto noting(std::string name) {
    return asio::bind_executor(strand, [this, name](boost::system::error_code ec) {
      const char* outcome = !ec                                 ? "ok"
                            : ec == asio::error::operation_aborted ? "aborted"
                            : ec == asio::error::shut_down        ? "refused"
                                                                  : "other";
      journal.add(name + " " + outcome);
    });
  }
  void emit_on_strand(asio::cancellation_signal& signal) {
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  }

  test::TestContext ctx;
  spawner::TaskSpawner spawner = ctx.spawner();
  spawner::Strand strand = spawner.make_strand();
  Journal journal;
};

// Waits for the lock at a place as the facade's calls do: through a handler
// on its strand, cancellable through a signal emitted there. Notes "<name>"
// when the lock comes, holds it across a suspension, notes "<name> done" and
// lets it go; or notes "<name> cancelled".
class LockWaiter {
 public:
  LockWaiter(Journal& journal, std::string name, spawner::Strand strand)
      : journal_(journal), name_(std::move(name)), strand_(std::move(strand)) {}

  void wait(sync::AsyncMutexPlace place) {
    asio::post(strand_, [this, place = std::move(place)]() mutable {
      place_ = std::move(place);
      place_.on_granted(asio::bind_cancellation_slot(
          cancel_.slot(), asio::bind_executor(strand_, [this](boost::system::error_code ec) { granted(ec); })));
    });
  }
  void cancel() {
    asio::post(strand_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
  }

 private:
  void granted(boost::system::error_code ec) {
    if (ec) {
      journal_.add(name_ + (ec == asio::error::operation_aborted ? " cancelled" : " " + ec.message()));
      return;
    }
    auto guard = std::make_shared<sync::AsyncMutexGuard>(std::move(place_).take_granted());
    journal_.add(name_);
    asio::post(strand_, [this, guard] {
      journal_.add(name_ + " done");
      guard->unlock();
    });
  }

  Journal& journal_;
  const std::string name_;
  spawner::Strand strand_;
  sync::AsyncMutexPlace place_;
  asio::cancellation_signal cancel_;  // used on strand_ only
};

// Waiters that all live until the test's end.
struct LockWaiters {
  std::vector<std::unique_ptr<LockWaiter>> all;
  LockWaiter& add(Journal& journal, std::string name, spawner::Strand strand) {
    return *all.emplace_back(std::make_unique<LockWaiter>(journal, std::move(name), std::move(strand)));
  }
  LockWaiter& operator[](std::size_t i) { return *all[i]; }
};

TEST_F(SyncTest, MutexIsGrantedInRequestOrderAndCancelledWaitersLeaveTheQueue) {
  sync::AsyncMutex mutex;
  auto held = mutex.reserve().try_lock();
  ASSERT_TRUE(held);
  LockWaiters waiters;
  for (std::string name : {"a", "b", "c", "d"}) waiters.add(journal, name, strand).wait(mutex.reserve());
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 4; }));  // all four are parked
  waiters[1].cancel();                                            // b gives up at once, still queued
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.get()[0], "b cancelled");

  held->unlock();
  ASSERT_TRUE(eventually([&] { return journal.size() == 7; }));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"b cancelled", "a", "a done", "c", "c done", "d", "d done"}));
  EXPECT_EQ(mutex.waiters(), 0u);
  // And it is free again: a place that has the lock already is woken all the same.
  waiters.add(journal, "e", strand).wait(mutex.reserve());
  ASSERT_TRUE(eventually([&] { return journal.size() == 9; }));
  EXPECT_EQ(journal.get()[7], "e");
}

TEST_F(SyncTest, MutexPlacesTakenAheadAreGrantedInTheirOrderWhoeverWaitsFirst) {
  sync::AsyncMutex mutex;
  // Taken on this thread; waited for on strands of their own, in the
  // reverse order.
  std::vector<sync::AsyncMutexPlace> places;
  for (int i = 0; i < 5; ++i) places.push_back(mutex.reserve());
  sync::AsyncMutexPlace skipped = std::move(places[1]);
  LockWaiters waiters;
  for (int i : {4, 3, 2, 0}) {
    std::string name(1, static_cast<char>('a' + i));
    waiters.add(journal, name, spawner.make_strand()).wait(std::move(places[static_cast<std::size_t>(i)]));
  }
  // a has run; b, not waiting, holds the lock; c, d and e are parked.
  ASSERT_TRUE(eventually([&] { return journal.size() == 2 && mutex.waiters() == 3; }));
  waiters[1].cancel();  // d waits and gives up its place
  ASSERT_TRUE(eventually([&] { return journal.size() == 3; }));
  EXPECT_EQ(mutex.waiters(), 2u);
  skipped = {};  // b gives up the lock it had reached
  ASSERT_TRUE(eventually([&] { return journal.size() == 7; }));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"a", "a done", "d cancelled", "c", "c done", "e", "e done"}));
  // A place dropped unused while the lock is free leaves it free.
  mutex.reserve();
  EXPECT_TRUE(mutex.reserve().try_lock());
}

TEST_F(SyncTest, MutexPlacesGivenUpInABurstLeaveTheQueueAtOnce) {
  // Behind a held lock: places given up from the front, from the back and
  // in no order. Each goes without the queue being shifted for it (which
  // took seconds for a burst of this size), and the lock still reaches the
  // place that stays.
  sync::AsyncMutex mutex;
  auto held = mutex.reserve().try_lock();
  ASSERT_TRUE(held);
  constexpr std::size_t kPlaces = 100000;
  std::vector<sync::AsyncMutexPlace> places;
  places.reserve(kPlaces);
  for (std::size_t i = 0; i < kPlaces; ++i) places.push_back(mutex.reserve());
  sync::AsyncMutexPlace last = mutex.reserve();
  std::vector<std::size_t> order(kPlaces);
  for (std::size_t i = 0; i < kPlaces; ++i) order[i] = i;
  std::reverse(order.begin() + kPlaces / 3, order.begin() + 2 * kPlaces / 3);
  std::shuffle(order.begin() + 2 * kPlaces / 3, order.end(), std::mt19937(7));
  auto started = std::chrono::steady_clock::now();
  for (std::size_t i : order) places[i] = {};
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(last.try_lock());
  held->unlock();
  EXPECT_TRUE(last.try_lock());
}

TEST_F(SyncTest, MutexSkipsCancelledWaitersWhenPassingTheLockOn) {
  sync::AsyncMutex mutex;
  auto held = mutex.reserve().try_lock();
  ASSERT_TRUE(held);
  constexpr int kWaiters = 200;
  LockWaiters waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.add(journal, std::to_string(i), strand).wait(mutex.reserve());
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == kWaiters; }));
  // Every other one, the first included, from the back.
  for (int i = kWaiters - 2; i >= 0; i -= 2) waiters[static_cast<std::size_t>(i)].cancel();
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == kWaiters / 2; }));
  held->unlock();
  ASSERT_TRUE(eventually([&] { return journal.size() == kWaiters / 2 * 3; }));
  std::vector<std::string> granted;
  for (const auto& entry : journal.get()) {
    if (entry.find(' ') == std::string::npos) granted.push_back(entry);
  }
  std::vector<std::string> expected;
  for (int i = 1; i < kWaiters; i += 2) expected.push_back(std::to_string(i));
  EXPECT_EQ(granted, expected);
}

TEST_F(SyncTest, MutexTryLockTakesOnlyALockThatHasReachedThePlace) {
  sync::AsyncMutex mutex;
  sync::AsyncMutexPlace first = mutex.reserve();
  sync::AsyncMutexPlace second = mutex.reserve();
  EXPECT_FALSE(second.try_lock());  // not its turn: the place is kept
  auto guard = first.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(first.try_lock());  // used up
  EXPECT_FALSE(second.try_lock());
  guard->unlock();  // passes to the second place, which nobody waits on yet
  auto next = second.try_lock();
  ASSERT_TRUE(next);
  // A later place waits its turn behind the guard.
  LockWaiters waiters;
  waiters.add(journal, "third", strand).wait(mutex.reserve());
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  EXPECT_EQ(journal.size(), 0u);
  next->unlock();
  ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
}

TEST_F(SyncTest, MutexGuardsThatStepAsidePassTheLockOnWithinTheBoundOfHolders) {
  // Bound 2: a guard that steps aside lets the next place in, up to two
  // holders; a holder that goes makes room, whether it stepped aside or not.
  sync::AsyncMutex mutex(2);
  std::vector<sync::AsyncMutexPlace> places;
  for (int i = 0; i < 4; ++i) places.push_back(mutex.reserve());
  auto a = places[0].try_lock();
  ASSERT_TRUE(a);
  EXPECT_FALSE(places[1].try_lock());  // a holds the lock
  a->step_aside();
  a->step_aside();  // once is enough
  auto b = places[1].try_lock();
  ASSERT_TRUE(b);
  b->step_aside();
  EXPECT_FALSE(places[2].try_lock());  // two holders
  // c waits for room, parked.
  LockWaiters waiters;
  waiters.add(journal, "c", strand).wait(std::move(places[2]));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  EXPECT_EQ(journal.size(), 0u);
  a->unlock();  // a goes, stepped aside: c gets the lock, and gives it up with its guard
  ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
  // c went without stepping aside; b still holds its share.
  std::optional<sync::AsyncMutexGuard> d;
  ASSERT_TRUE(eventually([&] { return (d = places[3].try_lock()).has_value(); }));
  // d holds the lock: a newcomer waits, also while there is room.
  sync::AsyncMutexPlace e = mutex.reserve();
  EXPECT_FALSE(e.try_lock());
  d.reset();
  EXPECT_TRUE(e.try_lock());
}

TEST_F(SyncTest, MutexWithOneHolderPassesTheLockOnOnlyWhenTheGuardGoes) {
  sync::AsyncMutex mutex;
  sync::AsyncMutexPlace first = mutex.reserve();
  sync::AsyncMutexPlace second = mutex.reserve();
  auto guard = first.try_lock();
  ASSERT_TRUE(guard);
  guard->step_aside();
  EXPECT_FALSE(second.try_lock());
  // When the guard goes, the lock reaches the next place; that place, given
  // up unused, passes it on.
  sync::AsyncMutexPlace third = mutex.reserve();
  guard->unlock();
  second = {};
  EXPECT_TRUE(third.try_lock());
}

TEST_F(SyncTest, QueueTrySendQueuesOnlyIntoAFreeBufferWithNobodyAhead) {
  using TrySend = sync::QueueSender<std::string>::TrySend;
  auto [tx, rx] = sync::make_bounded_queue<std::string>();
  std::string a = "a", b = "b";
  EXPECT_EQ(tx.try_send(a), TrySend::kQueued);
  EXPECT_EQ(tx.try_send(b), TrySend::kBusy);
  EXPECT_EQ(b, "b");  // left to the caller
  EXPECT_EQ(std::get<std::string>(ctx.block_on(rx.receive())), "a");
  EXPECT_EQ(tx.try_send(b), TrySend::kQueued);
  rx.close();
  std::string c = "c";
  EXPECT_EQ(tx.try_send(c), TrySend::kRefused);
  EXPECT_EQ(c, "c");
  EXPECT_EQ(std::get<std::string>(ctx.block_on(rx.receive())), "b");  // the buffer is kept
}

TEST_F(SyncTest, QueueBuffersOneItemAndMakesFurtherProducersWaitTheirTurn) {
  using TrySend = sync::QueueSender<std::string>::TrySend;
  auto [tx, rx] = sync::make_bounded_queue<std::string>();
  std::string a = "a";
  ASSERT_EQ(tx.try_send(a), TrySend::kQueued);  // into the buffer, no wait
  tx.send_then("b", noting("b"));
  tx.send_then("c", noting("c"));
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 2; }));
  EXPECT_EQ(journal.size(), 0u);  // both wait for room

  std::vector<std::string> received;
  for (int i = 0; i < 3; ++i) {
    auto next = ctx.block_on(rx.receive());
    received.push_back(std::get<std::string>(next));
  }
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"b ok", "c ok"}));
}

TEST_F(SyncTest, ClosingTheQueueWakesAndRefusesWaitingProducersButKeepsTheBuffer) {
  using TrySend = sync::QueueSender<std::string>::TrySend;
  auto [tx, rx] = sync::make_bounded_queue<std::string>();
  std::string buffered = "buffered";
  ASSERT_EQ(tx.try_send(buffered), TrySend::kQueued);
  tx.send_then("waiting", noting("waiting"));
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
  rx.close();
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.get()[0], "waiting refused");
  // Later sends are refused, also one that found the queue busy before it closed.
  std::string later = "later";
  EXPECT_EQ(tx.try_send(later), TrySend::kRefused);
  tx.send_then("late", noting("late"));
  ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
  EXPECT_EQ(journal.get()[1], "late refused");

  EXPECT_EQ(std::get<std::string>(ctx.block_on(rx.receive())), "buffered");
  EXPECT_TRUE(std::holds_alternative<sync::QueueEnded>(ctx.block_on(rx.receive())));
}

TEST_F(SyncTest, QueueEndsWhenEveryProducerIsGoneAndRefusesWhenTheConsumerIs) {
  using TrySend = sync::QueueSender<int>::TrySend;
  {
    auto [tx, rx] = sync::make_bounded_queue<int>();
    auto second = tx;
    int one = 1;
    EXPECT_EQ(second.try_send(one), TrySend::kQueued);
    { auto gone = std::move(tx); }
    { auto gone = std::move(second); }
    EXPECT_EQ(std::get<int>(ctx.block_on(rx.receive())), 1);
    EXPECT_TRUE(std::holds_alternative<sync::QueueEnded>(ctx.block_on(rx.receive())));
  }
  {
    auto [tx, rx] = sync::make_bounded_queue<int>();
    int one = 1;
    ASSERT_EQ(tx.try_send(one), TrySend::kQueued);
    tx.send_then(2, noting("waiting"));
    ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
    { auto gone = std::move(rx); }
    int three = 3;
    EXPECT_EQ(tx.try_send(three), TrySend::kRefused);
    tx.send_then(4, noting("after"));
    ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"waiting refused", "after refused"}));
  }
}

TEST_F(SyncTest, QueueWaitsAreCancellable) {
  using TrySend = sync::QueueSender<std::string>::TrySend;
  auto [tx, rx] = sync::make_bounded_queue<std::string>();
  std::string a = "a";
  ASSERT_EQ(tx.try_send(a), TrySend::kQueued);
  // A producer waiting for room gives up; its item is never queued and the
  // producers behind it keep their turn.
  asio::cancellation_signal cancel_x;
  tx.send_then("x", asio::bind_cancellation_slot(cancel_x.slot(), noting("x")));
  tx.send_then("y", noting("y"));
  tx.send_then("z", noting("z"));
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 3; }));
  emit_on_strand(cancel_x);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(rx.waiting_senders(), 2u);
  EXPECT_EQ(std::get<std::string>(ctx.block_on(rx.receive())), "a");  // y takes the buffer
  EXPECT_EQ(std::get<std::string>(ctx.block_on(rx.receive())), "y");
  EXPECT_EQ(std::get<std::string>(ctx.block_on(rx.receive())), "z");
  ASSERT_TRUE(eventually([&] { return journal.size() == 3; }));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"x aborted", "y ok", "z ok"}));

  // A consumer waiting for an item gives up as well, and so does one that
  // is interrupted (without an item).
  EXPECT_THROW(ctx.block_on(rx.receive(), 50ms), std::runtime_error);
  auto interrupter = rx.interrupter();
  std::thread later([&] {
    EXPECT_TRUE(eventually([&] { return rx.receiving(); }));
    interrupter.interrupt();
  });
  EXPECT_TRUE(std::holds_alternative<sync::QueueInterrupted>(ctx.block_on(rx.receive())));
  later.join();
}

TEST_F(SyncTest, OneShotNotifiesItsReceiverOnceUnlessTakenBackAndTellsEitherSideWhenTheOtherIsGone) {
  auto count = [](void* context) { ++*static_cast<int*>(context); };
  {
    auto [tx, rx] = sync::make_one_shot<int>();
    int notified = 0;
    ASSERT_TRUE(rx.notify_when_ready(count, &notified));
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(rx.take(), std::optional<int>(7));
    EXPECT_FALSE(rx.cancel_notify());  // notified already
  }
  {
    auto [tx, rx] = sync::make_one_shot<int>();
    int notified = 0;
    ASSERT_TRUE(rx.notify_when_ready(count, &notified));
    { auto gone = std::move(tx); }  // dropped without sending
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(rx.take(), std::nullopt);
  }
  {
    auto [tx, rx] = sync::make_one_shot<int>();
    int notified = 0;
    EXPECT_TRUE(tx.send(7));  // sent before anybody waited: kept
    EXPECT_FALSE(rx.notify_when_ready(count, &notified));  // ready already: nothing registered
    EXPECT_EQ(rx.take(), std::optional<int>(7));
    EXPECT_EQ(notified, 0);
  }
  {
    auto [tx, rx] = sync::make_one_shot<int>();
    int notified = 0;
    ASSERT_TRUE(rx.notify_when_ready(count, &notified));
    EXPECT_TRUE(rx.cancel_notify());
    EXPECT_TRUE(tx.send(7));  // the receiver still exists, and is not told
    EXPECT_EQ(notified, 0);
  }
  // A receiver that went is not told, whether the sender sends (nobody
  // waits: false) or goes.
  for (bool sends : {true, false}) {
    auto [tx, rx] = sync::make_one_shot<int>();
    int notified = 0;
    ASSERT_TRUE(rx.notify_when_ready(count, &notified));
    { auto gone = std::move(rx); }
    if (sends) {
      EXPECT_FALSE(tx.send(7));
    } else {
      auto gone = std::move(tx);
    }
    EXPECT_EQ(notified, 0) << "sends: " << sends;
  }
}

TEST_F(SyncTest, DroppingTheShutdownSenderCountsAsFiring) {
  {
    auto [tx, rx] = sync::make_shutdown_signal();
    int heard = 0;
    rx.on_fire([&] { ++heard; });
    EXPECT_FALSE(rx.fired());
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.fired());
    EXPECT_EQ(heard, 1);
  }
  {
    auto [tx, rx] = sync::make_shutdown_signal();
    EXPECT_TRUE(tx.fire());
    int heard = 0;
    rx.on_fire([&] { ++heard; });  // already fired: runs at once
    EXPECT_EQ(heard, 1);
  }
  {
    auto [tx, rx] = sync::make_shutdown_signal();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.fire());
  }
}

TEST_F(SyncTest, DroppingATaskHandleCancelsItsTaskAndIsHarmlessAfterItsEnd) {
  auto [tx, rx] = sync::make_bounded_queue<int>();
  auto waiting = spawner.spawn_with_handle([](Journal& journal, sync::QueueReceiver<int>& rx) -> asio::awaitable<void> {
    try {
      co_await rx.receive();
    } catch (const boost::system::system_error&) {
      journal.add("waiter cancelled");
    }
  }(journal, rx));
  ASSERT_TRUE(eventually([&] { return rx.receiving(); }));
  EXPECT_FALSE(waiting.finished());
  { auto gone = std::move(waiting); }
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.get()[0], "waiter cancelled");

  auto quick = spawner.spawn_with_handle([]() -> asio::awaitable<int> { co_return 1; }());
  ASSERT_TRUE(eventually([&] { return quick.finished(); }));
  { auto gone = std::move(quick); }

  std::atomic<bool> ran{false};
  spawner.spawn([](std::atomic<bool>& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(ctx.drain());
}

}  // namespace
}  // namespace pelorin
