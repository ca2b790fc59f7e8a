/*
 * Checks parsing and ordering together, going through ReadVersion and CompareVersions with literal
 * strings. One test walks a table of pairs with the expected sign, the other lists strings that
 * must be refused.
 */
#include "updater/version_order.h"

#include <gtest/gtest.h>

namespace velarion::desktop::updater {
namespace {

TEST(VersionOrder, FollowsSemanticVersionPrecedence) {
  struct Row {
    const char* a;
    const char* b;
    int order;
  };
  const Row rows[] = {
      {"2.0.0", "2.0.0-alpha", 1},
      {"2.0.0-alpha", "2.0.0-alpha", 0},
      {"1.9.9", "2.0.0-alpha", -1},
      {"2.1.0", "2.0.0-alpha", 1},
      {"1.10.0", "1.9.0", 1},
      {"1.0.10", "1.0.9", 1},
      {"10.0.0", "9.99.99", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+build.7", "1.0.0+build.1", 0},
      {"1.0.0-alpha+x", "1.0.0-alpha", 0},
  };
  for (const Row& r : rows) {
    auto a = ReadVersion(r.a);
    auto b = ReadVersion(r.b);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(a && b) << r.a << " " << r.b;
    int got = CompareVersions(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), r.order) << r.a << " vs " << r.b;
    int back = CompareVersions(*b, *a);
    // Swapping the arguments must flip the sign; only signs are compared, since the contract
    // promises no particular magnitude.
    EXPECT_EQ((back > 0) - (back < 0), -r.order) << r.b << " vs " << r.a;
  }
}

TEST(VersionOrder, RefusesWhatIsNotASemanticVersion) {
  // Refusing 2.1.0-01 matters to the ordering too, which ranks numeric identifiers by length
  // first.
  for (const char* text : {"", "v2.1.0", "2.1", "02.1.0", "2.1.0-", "2.1.0-01", "2.1.0/..", "../2.1.0", "2.1.0 "}) {
    EXPECT_FALSE(ReadVersion(text)) << text;
  }
}

}  // namespace
}  // namespace velarion::desktop::updater
