// The coroutine primitives: FIFO mutex (and its bound of holders), bounded
// queue, one-shot channel, shutdown signal, and the task handles that
// cancel through them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// Runs `body`, noting "<name> cancelled" when it is cancelled.
asio::awaitable<void> noting_cancel(Journal& journal, std::string name, std::function<asio::awaitable<void>()> body) {
  try {
    co_await body();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    journal.add(name + " cancelled");
  }
}

class SyncTest : public ::testing::Test {
 protected:
  test::TestContext ctx;
  spawner::TaskSpawner spawner = ctx.spawner();
  // Tasks spawned on one strand start in the order they were spawned.
  spawner::Strand strand = spawner.make_strand();
  Journal journal;
};

TEST_F(SyncTest, MutexIsGrantedInRequestOrderAndCancelledWaitersLeaveTheQueue) {
  sync::AsyncMutex mutex;
  auto held = ctx.block_on([&]() -> asio::awaitable<std::optional<sync::AsyncMutexGuard>> {
    co_return co_await mutex.lock();
  }());
  std::vector<spawner::TaskHandle> handles;
  for (std::string name : {"a", "b", "c", "d"}) {
    handles.push_back(spawner.spawn_with_handle_on(strand, noting_cancel(journal, name, [&, name]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      journal.add(name);
    })));
  }
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 4; }));  // all four are parked
  handles[1].cancel();                                            // b gives up at once, still queued
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.get()[0], "b cancelled");

  held->unlock();
  ASSERT_TRUE(eventually([&] { return journal.size() == 4; }));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"b cancelled", "a", "c", "d"}));
  // And it is free again.
  ctx.block_on([&]() -> asio::awaitable<int> {
    auto guard = co_await mutex.lock();
    co_return 0;
  }());
}

TEST_F(SyncTest, MutexPlacesTakenAheadAreGrantedInTheirOrderWhoeverWaitsFirst) {
  sync::AsyncMutex mutex;
  // Taken on this thread; waited for by tasks on strands of their own,
  // started in the reverse order.
  std::vector<sync::AsyncMutexPlace> places;
  for (int i = 0; i < 5; ++i) places.push_back(mutex.reserve());
  sync::AsyncMutexPlace skipped = std::move(places[1]);
  sync::AsyncMutexPlace cancelled = std::move(places[3]);
  std::vector<spawner::TaskHandle> handles;
  for (int i : {4, 3, 2, 0}) {
    std::string name(1, static_cast<char>('a' + i));
    auto place = std::make_shared<sync::AsyncMutexPlace>(i == 3 ? std::move(cancelled) : std::move(places[i]));
    handles.push_back(spawner.spawn_with_handle_on(
        spawner.make_strand(), noting_cancel(journal, name, [&, name, place]() -> asio::awaitable<void> {
          auto guard = co_await std::move(*place).lock();
          journal.add(name);
          // Held across a suspension: nobody else gets in meanwhile.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          journal.add(name + " done");
        })));
  }
  // a has run; b, not waiting, holds the lock; c, d and e are parked.
  ASSERT_TRUE(eventually([&] { return handles[3].finished() && mutex.waiters() == 3; }));
  EXPECT_EQ(journal.size(), 2u);
  handles[1].cancel();  // d waits and gives up its place
  ASSERT_TRUE(eventually([&] { return journal.size() == 3; }));
  EXPECT_EQ(mutex.waiters(), 2u);
  skipped = {};  // b gives up the lock it had reached
  ASSERT_TRUE(eventually([&] { return journal.size() == 7; }));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"a", "a done", "d cancelled", "c", "c done", "e", "e done"}));
  // A place dropped unused while the lock is free leaves it free.
  mutex.reserve();
  ctx.block_on([&]() -> asio::awaitable<int> {
    auto guard = co_await mutex.lock();
    co_return 0;
  }());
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
  std::vector<spawner::TaskHandle> handles;
  for (int i = 0; i < kWaiters; ++i) {
    std::string name = std::to_string(i);
    handles.push_back(spawner.spawn_with_handle_on(strand, noting_cancel(journal, name, [&, name]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      journal.add(name);
    })));
  }
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == kWaiters; }));
  // Every other one, the first included, from the back.
  for (int i = kWaiters - 2; i >= 0; i -= 2) handles[static_cast<std::size_t>(i)].cancel();
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == kWaiters / 2; }));
  held->unlock();
  ASSERT_TRUE(eventually([&] { return journal.size() == kWaiters; }));
  std::vector<std::string> granted;
  for (const auto& entry : journal.get()) {
    if (entry.find("cancelled") == std::string::npos) granted.push_back(entry);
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
  // A later place waits its turn behind the guard, as lock() does.
  sync::AsyncMutexPlace third = mutex.reserve();
  spawner.spawn_on(strand, [](Journal& journal, sync::AsyncMutexPlace place) -> asio::awaitable<void> {
    auto held = co_await std::move(place).lock();
    journal.add("third");
  }(journal, std::move(third)));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  EXPECT_EQ(journal.size(), 0u);
  next->unlock();
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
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
  spawner.spawn_on(strand, [](Journal& journal, sync::AsyncMutexPlace place) -> asio::awaitable<void> {
    {
      auto held = co_await std::move(place).lock();
    }
    journal.add("c");  // once its guard is gone, so that the test reads the lock's state after it
  }(journal, std::move(places[2])));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  EXPECT_EQ(journal.size(), 0u);
  a->unlock();  // a goes, stepped aside: c gets the lock, and gives it up with its guard
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  auto d = places[3].try_lock();  // c went without stepping aside; b still holds its share
  ASSERT_TRUE(d);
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
  auto [tx, rx] = sync::make_bounded_queue<std::string>();
  EXPECT_TRUE(ctx.block_on(tx.send("a")));  // into the buffer, no wait
  for (std::string item : {"b", "c"}) {
    // (Coroutine lambdas take what they use as parameters: a capture would
    // die with the lambda before the coroutine runs.)
    spawner.spawn_on(strand, [](Journal& journal, std::string item, auto tx) -> asio::awaitable<void> {
      bool queued = co_await tx.send(item);
      journal.add(item + (queued ? " queued" : " refused"));
    }(journal, item, tx));
  }
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 2; }));
  EXPECT_EQ(journal.size(), 0u);  // both wait for room

  std::vector<std::string> received;
  for (int i = 0; i < 3; ++i) {
    auto next = ctx.block_on(rx.receive());
    received.push_back(std::get<std::string>(next));
  }
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"b queued", "c queued"}));
}

TEST_F(SyncTest, ClosingTheQueueWakesAndRefusesWaitingProducersButKeepsTheBuffer) {
  auto [tx, rx] = sync::make_bounded_queue<std::string>();
  EXPECT_TRUE(ctx.block_on(tx.send("buffered")));
  spawner.spawn_on(strand, [](Journal& journal, auto tx) -> asio::awaitable<void> {
    bool queued = co_await tx.send("waiting");
    journal.add(queued ? "queued" : "refused");
  }(journal, tx));
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
  rx.close();
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.get()[0], "refused");
  EXPECT_FALSE(ctx.block_on(tx.send("later")));

  EXPECT_EQ(std::get<std::string>(ctx.block_on(rx.receive())), "buffered");
  EXPECT_TRUE(std::holds_alternative<sync::QueueEnded>(ctx.block_on(rx.receive())));
}

TEST_F(SyncTest, QueueEndsWhenEveryProducerIsGoneAndRefusesWhenTheConsumerIs) {
  {
    auto [tx, rx] = sync::make_bounded_queue<int>();
    auto second = tx;
    EXPECT_TRUE(ctx.block_on(second.send(1)));
    { auto gone = std::move(tx); }
    { auto gone = std::move(second); }
    EXPECT_EQ(std::get<int>(ctx.block_on(rx.receive())), 1);
    EXPECT_TRUE(std::holds_alternative<sync::QueueEnded>(ctx.block_on(rx.receive())));
  }
  {
    auto [tx, rx] = sync::make_bounded_queue<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(ctx.block_on(tx.send(1)));
  }
}

TEST_F(SyncTest, QueueWaitsAreCancellable) {
  auto [tx, rx] = sync::make_bounded_queue<std::string>();
  EXPECT_TRUE(ctx.block_on(tx.send("a")));
  // A producer waiting for room gives up; its item is never queued and the
  // producer behind it keeps its turn.
  auto cancelled = spawner.spawn_with_handle_on(strand, noting_cancel(journal, "x", [tx = tx]() mutable -> asio::awaitable<void> {
    co_await tx.send("x");
  }));
  spawner.spawn_on(strand, [](auto tx) -> asio::awaitable<void> { co_await tx.send("y"); }(tx));
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 2; }));
  cancelled.cancel();
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(rx.waiting_senders(), 1u);
  EXPECT_EQ(std::get<std::string>(ctx.block_on(rx.receive())), "a");
  EXPECT_EQ(std::get<std::string>(ctx.block_on(rx.receive())), "y");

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

// The mutex's and the queue's waits for an owner that is not a coroutine:
// the handler runs once, on its own executor, with success when the wait
// ends, operation_aborted when its slot is emitted first (the place is given
// up, the item dropped), or shut_down when the queue is closed on it.
TEST_F(SyncTest, WaitsOfAnOwnerThatIsNotACoroutineRunItsHandlerOnceWithTheOutcome) {
  auto noting = [this](std::string name) {
    return asio::bind_executor(strand, [this, name](boost::system::error_code ec) {
      const char* outcome = !ec                                 ? "ok"
                            : ec == asio::error::operation_aborted ? "aborted"
                            : ec == asio::error::shut_down        ? "refused"
                                                                  : "other";
      journal.add(name + " " + outcome);
    });
  };
  auto emit_on_strand = [this](asio::cancellation_signal& signal) {
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  };

  sync::AsyncMutex mutex;
  auto held = mutex.reserve().try_lock();
  ASSERT_TRUE(held);
  sync::AsyncMutexPlace a = mutex.reserve();
  sync::AsyncMutexPlace b = mutex.reserve();
  sync::AsyncMutexPlace c = mutex.reserve();
  asio::cancellation_signal cancel_b;
  a.on_granted(noting("a"));
  b.on_granted(asio::bind_cancellation_slot(cancel_b.slot(), noting("b")));
  c.on_granted(noting("c"));
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 3; }));
  emit_on_strand(cancel_b);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  held->unlock();
  ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
  std::move(a).take_granted().unlock();  // on to c: b's place is gone
  ASSERT_TRUE(eventually([&] { return journal.size() == 3; }));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"b aborted", "a ok", "c ok"}));
  std::move(c).take_granted().unlock();
  sync::AsyncMutexPlace d = mutex.reserve();  // granted at once: woken all the same
  d.on_granted(noting("d"));
  ASSERT_TRUE(eventually([&] { return journal.size() == 4; }));
  EXPECT_EQ(journal.get()[3], "d ok");
  std::move(d).take_granted().unlock();
  EXPECT_EQ(mutex.waiters(), 0u);

  auto [tx, rx] = sync::make_bounded_queue<std::string>();
  EXPECT_TRUE(ctx.block_on(tx.send("a")));
  asio::cancellation_signal cancel_x;
  tx.send_then("x", asio::bind_cancellation_slot(cancel_x.slot(), noting("x")));
  tx.send_then("y", noting("y"));
  tx.send_then("z", noting("z"));
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 3; }));
  emit_on_strand(cancel_x);
  ASSERT_TRUE(eventually([&] { return journal.size() == 5; }));
  EXPECT_EQ(rx.waiting_senders(), 2u);
  EXPECT_EQ(std::get<std::string>(ctx.block_on(rx.receive())), "a");  // y takes the buffer
  ASSERT_TRUE(eventually([&] { return journal.size() == 6; }));
  rx.close();
  ASSERT_TRUE(eventually([&] { return journal.size() == 7; }));
  EXPECT_EQ(std::get<std::string>(ctx.block_on(rx.receive())), "y");
  EXPECT_TRUE(std::holds_alternative<sync::QueueEnded>(ctx.block_on(rx.receive())));
  auto queued = journal.get();
  EXPECT_EQ(std::vector<std::string>(queued.begin() + 4, queued.end()),
            (std::vector<std::string>{"x aborted", "y ok", "z refused"}));
}

TEST_F(SyncTest, OneShotKeepsItsValueAndTellsEitherSideWhenTheOtherIsGone) {
  {
    auto [tx, rx] = sync::make_one_shot<int>();
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(ctx.block_on(rx.receive()), std::optional<int>(7));  // sent before anybody waited
  }
  {
    auto [tx, rx] = sync::make_one_shot<int>();
    std::thread later([tx = std::move(tx)]() mutable {
      EXPECT_TRUE(eventually([&] { return tx.receiver_waiting(); }));
      auto gone = std::move(tx);
    });
    EXPECT_EQ(ctx.block_on(rx.receive()), std::nullopt);  // dropped without sending
    later.join();
  }
  {
    auto [tx, rx] = sync::make_one_shot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(7));
  }
  {
    auto [tx, rx] = sync::make_one_shot<int>();
    EXPECT_THROW(ctx.block_on(rx.receive(), 50ms), std::runtime_error);  // cancelled while waiting
    EXPECT_TRUE(tx.send(1));  // the receiver still exists
  }
}

TEST_F(SyncTest, OneShotNotifiesAReceiverThatDoesNotAwaitOnceUnlessTakenBack) {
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
    EXPECT_TRUE(tx.send(7));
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
  auto [tx, rx] = sync::make_one_shot<int>();
  auto waiting = spawner.spawn_with_handle([](Journal& journal, sync::OneShotReceiver<int> rx) -> asio::awaitable<void> {
    try {
      co_await rx.receive();
    } catch (const boost::system::system_error&) {
      journal.add("waiter cancelled");
    }
  }(journal, std::move(rx)));
  ASSERT_TRUE(eventually([&] { return tx.receiver_waiting(); }));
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
