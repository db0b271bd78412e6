// The pending-request table's memory of abandoned requests: small, bounded,
// and exact about which late answers it recognises.

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/abandoned_ids.hpp"
#include "core/client/pending_requests.hpp"

namespace pelorin::client {
namespace {

TEST(AbandonedIdsTest, RecognisesEachAbandonedIdOnce) {
  AbandonedIds ids;
  for (std::uint64_t id : {3u, 64u, 65u, 700u}) ids.mark(id);
  EXPECT_FALSE(ids.take(4));    // never abandoned
  EXPECT_FALSE(ids.take(2));    // before the window
  EXPECT_FALSE(ids.take(900));  // after it
  for (std::uint64_t id : {700u, 3u, 65u, 64u}) EXPECT_TRUE(ids.take(id)) << id;
  for (std::uint64_t id : {3u, 64u, 65u, 700u}) EXPECT_FALSE(ids.take(id)) << id;
}

TEST(AbandonedIdsTest, TheWindowIsBoundedAndSlidesForward) {
  AbandonedIds ids;
  ids.mark(0);
  ids.mark(AbandonedIds::kWindow - 1);
  EXPECT_TRUE(ids.take(0));  // still inside
  ids.mark(0);
  // An identifier a whole window later pushes the oldest ones out.
  ids.mark(AbandonedIds::kWindow + 100);
  EXPECT_FALSE(ids.take(0));
  EXPECT_TRUE(ids.take(AbandonedIds::kWindow - 1));
  EXPECT_TRUE(ids.take(AbandonedIds::kWindow + 100));
  // A jump far ahead leaves nothing of the old window.
  ids.mark(10);
  ids.mark(50 * AbandonedIds::kWindow);
  EXPECT_FALSE(ids.take(10));
  EXPECT_TRUE(ids.take(50 * AbandonedIds::kWindow));
}

// Requests in flight together end in any order: a later one may be
// cancelled or time out first, on either side of a word of the record.
TEST(AbandonedIdsTest, TakesIdsInAnyOrderWithinTheWindow) {
  const std::vector<std::vector<std::uint64_t>> orders = {
      {64, 63},                      // higher first, across a word's start
      {200, 130, 127, 64, 63, 0},    // falling across several words
      {1000, 5, 640, 70, 999, 6},    // mixed
  };
  for (const auto& order : orders) {
    AbandonedIds ids;
    for (std::uint64_t id : order) ids.mark(id);
    for (std::uint64_t id : order) EXPECT_TRUE(ids.take(id)) << id;
    for (std::uint64_t id : order) EXPECT_FALSE(ids.take(id)) << id;
  }
  // Marked after an older id was answered and its word let go.
  AbandonedIds ids;
  ids.mark(10);
  ids.mark(300);
  EXPECT_TRUE(ids.take(10));
  ids.mark(11);
  EXPECT_TRUE(ids.take(11));
  EXPECT_TRUE(ids.take(300));

  // A random order of 3,000 ids, as 64 callers abandon them.
  std::vector<std::uint64_t> many(3000);
  std::iota(many.begin(), many.end(), std::uint64_t{1});
  std::shuffle(many.begin(), many.end(), std::mt19937_64(7));
  AbandonedIds shuffled;
  for (std::uint64_t id : many) shuffled.mark(id);
  std::shuffle(many.begin(), many.end(), std::mt19937_64(8));
  for (std::uint64_t id : many) ASSERT_TRUE(shuffled.take(id)) << id;
}

TEST(AbandonedIdsTest, TheWindowReachesBackNoWiderThanItsBound) {
  AbandonedIds ids;
  ids.mark(AbandonedIds::kWindow + 5);
  ids.mark(0);   // a whole window older: forgotten at once
  ids.mark(64);  // exactly a window's width: kept
  EXPECT_FALSE(ids.take(0));
  EXPECT_TRUE(ids.take(64));
  EXPECT_TRUE(ids.take(AbandonedIds::kWindow + 5));
}

TEST(PendingRequestsTest, AnAbandonedRequestLeavesTheTableAndItsAnswerIsKnown) {
  PendingRequests table;
  auto [sender, receiver] = sync::make_one_shot<Reply>();
  table.insert(7, std::move(sender));
  table.abandon(7);
  EXPECT_FALSE(table.remove(7).has_value());  // gone at once
  EXPECT_TRUE(table.take_abandoned(7));       // its late answer is recognised...
  EXPECT_FALSE(table.take_abandoned(7));      // ...once
  EXPECT_FALSE(table.take_abandoned(8));

  // A request answered before its caller gave up is not remembered.
  auto [answered, answered_receiver] = sync::make_one_shot<Reply>();
  table.insert(9, std::move(answered));
  ASSERT_TRUE(table.remove(9).has_value());
  table.abandon(9);
  EXPECT_FALSE(table.take_abandoned(9));
}

}  // namespace
}  // namespace pelorin::client
