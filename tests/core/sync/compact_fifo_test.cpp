// CompactFifo against std::deque: the same operations, the same contents.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "core/sync/compact_fifo.hpp"

namespace pelorin::sync {
namespace {

std::vector<int> contents(CompactFifo<int>& fifo) { return std::vector<int>(fifo.begin(), fifo.end()); }

TEST(CompactFifo, FollowsADequeThroughBurstsAndSteadyUse) {
  std::mt19937 random(7);
  CompactFifo<int> fifo;
  std::deque<int> model;
  int next = 0;
  // Phases of mostly pushing, mostly taking, and one in, one out, so that
  // the front is dropped both all at once and in batches.
  for (int phase = 0; phase < 60; ++phase) {
    const int push_percent = phase % 3 == 0 ? 80 : phase % 3 == 1 ? 20 : 50;
    for (int step = 0; step < 200; ++step) {
      const int roll = static_cast<int>(random() % 100);
      if (roll < push_percent) {
        fifo.push_back(next);
        model.push_back(next);
        ++next;
      } else if (!model.empty() && roll % 5 != 0) {
        ASSERT_EQ(fifo.front(), model.front());
        fifo.pop_front();
        model.pop_front();
      } else if (!model.empty()) {
        // Erase from the middle, as a waiter that gives up its place does.
        const std::size_t at = random() % model.size();
        const int value = model[at];
        fifo.erase(std::find(fifo.begin(), fifo.end(), value));
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
      }
      ASSERT_EQ(fifo.size(), model.size());
      ASSERT_EQ(fifo.empty(), model.empty());
    }
    ASSERT_EQ(contents(fifo), std::vector<int>(model.begin(), model.end()));
  }
}

TEST(CompactFifo, IndexingResizingAndClearing) {
  CompactFifo<int> fifo;
  fifo.resize(4, 0);
  fifo[2] = 5;
  fifo.pop_front();
  EXPECT_EQ(contents(fifo), (std::vector<int>{0, 5, 0}));
  fifo.resize(5, 9);
  EXPECT_EQ(contents(fifo), (std::vector<int>{0, 5, 0, 9, 9}));
  EXPECT_EQ(fifo.back(), 9);
  fifo.clear();
  EXPECT_TRUE(fifo.empty());
  fifo.push_back(1);
  EXPECT_EQ(contents(fifo), (std::vector<int>{1}));
}

}  // namespace
}  // namespace pelorin::sync
