/*
 * Tests the ring's capacity, order, overflow rule and connection tags on one thread, then its
 * locking with several threads at once. The single-threaded tests fill the ring and read it back
 * through drain.
 */
#include "message_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velarion {
namespace {

std::vector<std::string> drain(MessageRing& ring) {
  std::vector<std::string> out;
  while (auto e = ring.pop()) out.push_back(e->text);
  return out;
}

TEST(MessageRing, HoldsAtMost255EntriesInOrder) {
  MessageRing ring;
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(ring.push({std::to_string(i), 1})) << i;
  // With 256 slots one is kept free, so the 256th entry is refused.
  EXPECT_FALSE(ring.push({"256th", 1}));
  EXPECT_EQ(ring.size(), 255u);
  const auto lines = drain(ring);
  ASSERT_EQ(lines.size(), 255u);
  EXPECT_EQ(lines.front(), "0");
  EXPECT_EQ(lines.back(), "254");
  EXPECT_FALSE(ring.pop().has_value());
}

TEST(MessageRing, FullRingDropsOldestForNewest) {
  MessageRing ring;
  for (int i = 0; i < 255; ++i) ring.push_dropping_oldest({std::to_string(i), 1});
  // The ring holds "0" to "254" here, so this push removes "0" and leaves "1" at the front.
  ring.push_dropping_oldest({"new", 7});
  const auto lines = drain(ring);
  ASSERT_EQ(lines.size(), 255u);
  EXPECT_EQ(lines.front(), "1");
  EXPECT_EQ(lines.back(), "new");
}

TEST(MessageRing, KeepsConnectionTagAndWrapsIndexes) {
  MessageRing ring;
  // 1000 rounds pass the end of the 256 slots three times, so the index wrap is exercised.
  for (int round = 0; round < 1000; ++round) {
    ASSERT_TRUE(ring.push({"r" + std::to_string(round), static_cast<std::uint64_t>(round)}));
    const auto e = ring.pop();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text, "r" + std::to_string(round));
    EXPECT_EQ(e->connection, static_cast<std::uint64_t>(round));
  }
  EXPECT_EQ(ring.size(), 0u);
}

// The reply ring is fed by the tick and the MIDI input and drained by the host flush
// and the server thread at once: every line must come out exactly once.
TEST(MessageRing, SeveralProducersAndTwoConsumersLoseNothing) {
  MessageRing ring;
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  std::atomic<int> consumed{0};
  // One set per consumer, so the threads need no lock around their inserts.
  std::vector<std::set<std::string>> seen(2);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&ring, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const std::string line = std::to_string(p) + ":" + std::to_string(i);
        while (!ring.push({line, 1})) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      // An empty ring may only mean that the producers are behind, so the shared count decides the
      // end. A lost line would keep the count below 20000 and show up as a test that never
      // finishes.
      while (consumed.load() < kProducers * kPerProducer) {
        if (auto e = ring.pop()) {
          EXPECT_TRUE(seen[c].insert(e->text).second);
          consumed.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all = seen[0];
  // Merging the sets finds a line that both consumers received.
  for (const auto& s : seen[1]) EXPECT_TRUE(all.insert(s).second) << "duplicate " << s;
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
}

}  // namespace
}  // namespace velarion
