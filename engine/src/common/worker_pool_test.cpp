#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/testing/latch.h"

namespace velarion {
namespace {

using velarion::testing::Latch;

TEST(WorkerPool, TrySubmitRefusesWhenEveryWorkerIsBusy) {
  WorkerPool pool(3);
  Latch latch;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      latch.Wait();
      ++ran;
    }));
  }
  latch.WaitForWaiting(3);
  // A refused task is dropped, never queued to run later.
  EXPECT_FALSE(pool.TrySubmit([&] { ran += 100; }));
  EXPECT_EQ(pool.Pending(), 3u);
  latch.Open();
  pool.Wait();
  EXPECT_EQ(ran, 3);
  // Once the workers are free, tasks are taken again, by the threads already started.
  EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
  pool.Wait();
  EXPECT_EQ(ran, 4);
}

TEST(WorkerPool, SubmitQueuesBeyondTheBound) {
  WorkerPool pool(2);
  Latch latch;
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(pool.Submit([&] {
      latch.Wait();
      ++ran;
    }));
  }
  latch.WaitForWaiting(2);
  EXPECT_EQ(pool.Pending(), 10u);
  latch.Open();
  pool.Wait();
  EXPECT_EQ(ran, 10);
  EXPECT_EQ(pool.Pending(), 0u);
}

TEST(WorkerPool, DestructionWaitsForQueuedTasks) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1);
    for (int i = 0; i < 20; ++i) pool.Submit([&] { ++ran; });
  }
  EXPECT_EQ(ran, 20);
}

}  // namespace
}  // namespace velarion
