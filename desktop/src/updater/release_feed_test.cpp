/*
 * Feeds literal JSON to the reader and checks both the offer it builds and the exact wording of
 * each refusal. The first test covers a full feed and a minimal one. The second walks a table of
 * broken feeds in roughly the order in which the reader makes its checks.
 */
#include "updater/release_feed.h"

#include <gtest/gtest.h>

namespace velarion::desktop::updater {
namespace {

TEST(ReleaseFeed, ReadsTheEntryOfOurPlatform) {
  // The other platform's entry and the unknown `extra` member must have no effect on the result.
  auto offer = ReadReleaseFeed(R"({"version":"2.1.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",
      "platforms":{"windows-x86_64":{"url":"https://r/w.msi","signature":"c2ln"},
                   "linux-x86_64":{"url":"https://r/l.tar.gz","signature":"bGludXg="}},"extra":1})",
                               "linux-x86_64");
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer->version, "2.1.0");
  EXPECT_EQ(offer->notes, "Fixes");
  EXPECT_EQ(offer->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(offer->url, "https://r/l.tar.gz");
  EXPECT_EQ(offer->signature, "bGludXg=");

  // Without notes and date the offer is still good, and both stay unset instead of becoming empty
  // texts. "u" and "s" suffice because the reader asks of these two just that they are non-empty.
  auto bare = ReadReleaseFeed(R"({"version":"2.1.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
                              "linux-x86_64");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_FALSE(bare->notes.has_value());
  EXPECT_FALSE(bare->pub_date.has_value());
}

TEST(ReleaseFeed, NamesWhatIsWrongWithAMalformedFeed) {
  struct Row {
    const char* body;
    const char* error;
  };
  // The reader stops at the first fault, so each body is sound up to the one its row names. An
  // empty `platforms` is enough for the version and notes rows, since it is looked at later.
  const Row rows[] = {
      {"<html>", "Invalid update feed: not JSON"},
      {"[]", "Invalid update feed: not a JSON object"},
      {R"({"platforms":{}})", "Invalid update feed: `version` is missing"},
      {R"({"version":2,"platforms":{}})", "Invalid update feed: `version` is not a text"},
      {R"({"version":"latest","platforms":{}})", "Invalid update feed: `version` \"latest\" is not a semantic version"},
      {R"({"version":"2.1.0","notes":["a"],"platforms":{}})", "Invalid update feed: `notes` is not a text"},
      {R"({"version":"2.1.0"})", "Invalid update feed: `platforms` is missing or not an object"},
      {R"({"version":"2.1.0","platforms":{"darwin-aarch64":{}}})",
       "Invalid update feed: no entry for the platform linux-x86_64"},
      {R"({"version":"2.1.0","platforms":{"linux-x86_64":"x"}})",
       "Invalid update feed: the entry for linux-x86_64 is not an object"},
      {R"({"version":"2.1.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "Invalid update feed: linux-x86_64: `url` is missing"},
      {R"({"version":"2.1.0","platforms":{"linux-x86_64":{"url":"u","signature":""}}})",
       "Invalid update feed: linux-x86_64: `signature` is missing"},
      {R"({"version":"2.1.0","platforms":{"linux-x86_64":{"url":5,"signature":"s"}}})",
       "Invalid update feed: linux-x86_64: `url` is not a text"},
  };
  for (const Row& r : rows) {
    auto offer = ReadReleaseFeed(r.body, "linux-x86_64");
    // Ends the test before error() is asked of a feed that was accepted; the body in the message
    // tells which row it was.
    ASSERT_FALSE(offer.ok()) << r.body;
    EXPECT_EQ(offer.error(), r.error) << r.body;
  }
}

}  // namespace
}  // namespace velarion::desktop::updater
