#include "lessons/channel_names.h"

#include <gtest/gtest.h>

#include <map>

#include "education/loader.h"

namespace velarion::lessons {
namespace {

// The name lists the lessons give, by role (each list's first entry): every lesson that
// writes into a learner's kick, hat or snare channel checks its name against the same words.
std::map<std::string, std::vector<std::string>> RoleLists() {
  std::map<std::string, std::vector<std::string>> out;
  auto lessons = education::LoadEmbeddedLessons();
  EXPECT_TRUE(lessons.ok());
  if (!lessons.ok()) return out;
  for (const auto& lesson : *lessons) {
    for (const auto& step : lesson.steps) {
      if (!step.recipe) continue;
      for (const auto& call : step.recipe->calls) {
        if (call.expects_name.empty()) continue;
        auto [it, added] = out.emplace(call.expects_name.front(), call.expects_name);
        EXPECT_EQ(it->second, call.expects_name)
            << lesson.id << " / " << step.name << " lists other words for " << call.expects_name.front();
      }
    }
  }
  return out;
}

TEST(ChannelNames, NamesMatchTheLessonsRoleListsOnlyAsWholeWords) {
  const auto roles = RoleLists();
  for (const char* role : {"kick", "hat", "snare", "clap"}) ASSERT_TRUE(roles.count(role)) << role;
  const struct {
    const char* name;
    const char* role;
    bool named;
  } cases[] = {
      {"Phat Bass", "hat", false},    {"Phat Bass", "kick", false}, {"Snow Pad", "snare", false},
      {"Snow Pad", "clap", false},    {"Hi Hat", "hat", true},      {"HiHat", "hat", true},
      {"Hats", "hat", true},          {"HH 2", "hat", true},        {"Hi-Hat (closed)", "hat", true},
      {"Snare", "snare", true},       {"Snares", "snare", true},    {"SN_01", "snare", true},
      {"Kick 1", "kick", true},       {"Bassdrum", "kick", true},   {"Bass Drum", "kick", true},
      {"BD", "kick", true},           {"Drum Bass", "kick", false}, {"Bass", "kick", false},
      {"Kickback FX", "kick", false}, {"Clap", "clap", true},       {"Claps 808", "clap", true},
      {"Shhh", "hat", false},         {"", "kick", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameMatchesAny(c.name, roles.at(c.role)), c.named) << '"' << c.name << "\" as " << c.role;
  }
}

// A name that holds the role's words and also a word of another sound, outside the entry
// that matched, may be that other sound (an open hat is no closed hat, a bass no kick): it
// is not the role's, and the learner is asked which channel holds it.
TEST(ChannelNames, ANameThatAlsoSaysAnotherSoundIsNotTheRoles) {
  const auto roles = RoleLists();
  ASSERT_TRUE(roles.count("kick") && roles.count("hat") && roles.count("snare") && roles.count("clap"));
  const struct {
    const char* name;
    const char* role;
    const char* other;  // the other sound's word; empty when the name is the role's
  } cases[] = {
      {"Open Hat", "hat", "open"},
      {"Hihat Open", "hat", "open"},
      {"Hat Open 2", "hat", "open"},
      {"Hats & Perc", "hat", "perc"},
      {"Kick Bass", "kick", "bass"},
      {"Sub Kick", "kick", "sub"},
      {"Kicks & Snares", "kick", "snares"},
      {"Snare Clap", "snare", "clap"},
      {"Hat Ride", "hat", "ride"},
      {"Bass Drum", "kick", ""},
      {"Kick 1", "kick", ""},
      {"HiHat", "hat", ""},
      {"Hi-Hat (closed)", "hat", ""},
      {"Bass Drum 808", "kick", ""},
      {"Clap Snare", "clap", ""},
      {"Snare Top", "snare", ""},
      {"Kick Layer", "kick", ""},
  };
  for (const auto& c : cases) {
    const RoleMatch m = MatchRole(c.name, roles.at(c.role));
    EXPECT_TRUE(m.matched) << '"' << c.name << "\" as " << c.role;
    EXPECT_EQ(m.other, c.other) << '"' << c.name << "\" as " << c.role;
    EXPECT_EQ(NameMatchesAny(c.name, roles.at(c.role)), std::string(c.other).empty())
        << '"' << c.name << "\" as " << c.role;
  }
}

TEST(ChannelNames, WordsSplitAtSpacesDigitsAndPunctuation) {
  EXPECT_EQ(NameWords("HH 2"), (std::vector<std::string>{"hh"}));
  EXPECT_EQ(NameWords("Hi-Hat_Open3x"), (std::vector<std::string>{"hi", "hat", "open", "x"}));
  EXPECT_EQ(NameWords("808Kick"), (std::vector<std::string>{"kick"}));
  EXPECT_EQ(NameWords("Caja Añeja"), (std::vector<std::string>{"caja",
                                                               "a\xc3\xb1"
                                                               "eja"}));
  EXPECT_EQ(NameWords(" 12 -- "), std::vector<std::string>{});
}

}  // namespace
}  // namespace velarion::lessons
