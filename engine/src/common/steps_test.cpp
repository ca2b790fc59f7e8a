/*
 * Checks the account of a part-done change against exact texts, for every mix of empty and filled
 * lists.
 */
#include "common/steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velarion {
namespace {

TEST(StepsAccount, NamesWhatWentInAndWhatWasNotAttempted) {
  using Steps = std::vector<std::string>;
  const struct {
    Steps done;
    Steps rest;
    std::string want;
  } rows[] = {
      {{}, {}, "nothing went in before it"},
      {{}, {"mute=true"}, "nothing went in before it; not attempted: mute=true"},
      {{"volume=0.50"}, {}, "went in before it: volume=0.50"},
      {{"volume=0.50", "pan=0.20"},
       {"mute=true", "solo=false"},
       "went in before it: volume=0.50, pan=0.20; not attempted: mute=true, solo=false"},
  };
  for (const auto& r : rows) EXPECT_EQ(StepsAccount(r.done, r.rest), r.want);
  EXPECT_EQ(JoinSteps({"kick", "snare"}), "kick, snare");
  // StepsAccount never passes an empty list to JoinSteps, so that case is checked directly here.
  EXPECT_EQ(JoinSteps({}), "");
}

}  // namespace
}  // namespace velarion
