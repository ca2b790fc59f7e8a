/*
 * Pins which port names count as the loopback's A end through a table of accepted and refused
 * names, then checks the list search built on the same rule.
 */
#include "midi/port_names.h"

#include <gtest/gtest.h>

namespace velarion::midi {
namespace {

TEST(LoopbackPortName, PlainAndAlsaQualifiedFormsMatch) {
  struct Row {
    const char* name;
    bool match;
  };
  // A qualified name needs a non-empty client before the colon and a complete number pair at the
  // end, so ":Velarion (A) 128:0" and "Velarion:Velarion (A) 128:" are both refused.
  const Row rows[] = {
      {"Velarion (A)", true},
      {"Velarion (A) 2", true},
      {"Velarion (A)-in", true},
      {"Velarion (A) 128:0", true},
      {"Velarion:Velarion (A) 128:0", true},
      {"Velarion:Velarion (A) 2 130:1", true},
      {"Other:Velarion (A) 129:0", true},
      {"Odd:client:Velarion (A) 20:0", true},  // a colon inside the client's name
      {"Velarion (B)", false},
      {"Velarion:Velarion (B) 128:1", false},
      {"Other:Velarion (A)x", false},  // not ALSA's form, and does not begin with the name
      {"velarion (a)", false},
      {"Velarion:velarion (A) 128:0", false},
      {"My Velarion (A)", false},
      {"Velarion (A):Velarion (B) 128:1", false},  // the name is the client's, not the port's
      {":Velarion (A) 128:0", false},
      {"Velarion:Velarion (A) 128:", false},
      {"Velarion (", false},
      {"", false},
  };
  // All rows share this one expectation, so the streamed name is what tells which row failed.
  for (const auto& r : rows) EXPECT_EQ(IsLoopbackPortName(r.name), r.match) << r.name;
}

TEST(LoopbackPortName, FirstOrLastMatchIsFound) {
  // Only indexes 1 (qualified) and 3 (plain) match, so the two picks must differ.
  const std::vector<std::string> names = {"Velarion (B)", "Velarion:Velarion (A) 128:0", "X", "Velarion (A) 2"};
  EXPECT_EQ(FindLoopbackPort(names, Pick::kFirst), 1u);
  EXPECT_EQ(FindLoopbackPort(names, Pick::kLast), 3u);
  EXPECT_EQ(FindLoopbackPort({"Velarion (B)", "x"}, Pick::kLast), std::nullopt);
  EXPECT_EQ(FindLoopbackPort({}, Pick::kFirst), std::nullopt);
  // A caller's endpoint replaces the default; both names begin with "Loop", so the first wins.
  EXPECT_EQ(FindLoopbackPort({"Loop 1", "Loop 2"}, Pick::kFirst, "Loop"), 0u);
}

}  // namespace
}  // namespace velarion::midi
