// The pending-request table's memory of abandoned requests: small, bounded,
// and exact about which late answers it recognises.

#include <cstdint>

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
