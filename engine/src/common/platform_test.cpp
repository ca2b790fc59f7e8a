#include "common/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace velarion::platform {
namespace {

long long ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  long long size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Fills a block so that its pages are resident, in a way the compiler cannot drop.
void Touch(char* block, size_t bytes) {
  std::memset(block, 1, bytes);
  asm volatile("" : : "r"(block) : "memory");
}

// Paths from the environment and the command line arrive as written where they were set,
// "~" unexpanded when no shell read them.
TEST(PlatformTest, ExpandHomeReadsALeadingTildeAsTheHomeFolder) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  const struct {
    const char *home, *path, *want;
  } cases[] = {
      {"/home/u", "~", "/home/u"},
      {"/home/u", "~/", "/home/u/"},
      {"/home/u", "~/x/y", "/home/u/x/y"},
      {"/home/u/", "~/x", "/home/u/x"},
      {"/home/u", "~nobody/x", "~nobody/x"},
      {"/home/u", "/a/~/b", "/a/~/b"},
      {"/home/u", "x~", "x~"},
      {"/home/u", "", ""},
  };
  for (const auto& c : cases) {
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(ExpandHome(c.path), c.want) << c.path;
  }
  if (old) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// Large messages pass through the engine's long-lived network and reader threads. The C
// library used to keep what they had used in each such thread's heap once it had seen one
// large block freed.
TEST(PlatformTest, LargeBlocksGoBackToTheSystemOnceFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory on purpose";
#else
  ReturnLargeBlocksToSystem();
  constexpr size_t kBlock = 8 << 20;
  long long before = ResidentBytes();
  long long after = 0;
  std::thread([&after] {
    // The first large block freed is what raised the library's threshold.
    char* first = static_cast<char*>(std::malloc(2 * kBlock));
    Touch(first, 2 * kBlock);
    std::free(first);
    std::vector<char*> blocks;
    for (int i = 0; i < 6; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
      Touch(blocks.back(), kBlock);
    }
    for (char* block : blocks) std::free(block);
    after = ResidentBytes();  // while the thread, and its heap, lives on
  }).join();
  EXPECT_LT(after - before, static_cast<long long>(kBlock)) << "resident before " << before << ", after " << after;
#endif
}

}  // namespace
}  // namespace velarion::platform
