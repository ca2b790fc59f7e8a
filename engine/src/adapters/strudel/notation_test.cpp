#include "adapters/strudel/notation.h"

#include <limits>
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velarion::adapters::strudel {
namespace {

Note N(int64_t pitch, double duration) {
  Note n;
  n.pitch = pitch;
  n.duration = duration;
  n.velocity = 100;
  return n;
}

TEST(NotesToMiniNotationTest, WritesOneTokenPerNote) {
  struct Row {
    const char* name;
    std::vector<Note> notes;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"empty list is silence", {}, "silence"},
      {"weights only when not 1", {N(60, 1), N(64, 0.5), N(67, 2)}, R"(note("c4 e4@0.50 g4@2.00"))"},
      {"lowest and highest pitch", {N(0, 1), N(127, 1)}, R"(note("c-1 g9"))"},
      {"sharps", {N(61, 1), N(70, 1), N(11, 1)}, R"(note("cs4 as4 b-1"))"},
      {"zero and negative duration carry no weight", {N(62, 0), N(62, -3)}, R"(note("d4 d4"))"},
      {"weight rounds to two decimals", {N(72, 0.333), N(72, 0.125), N(72, 0.999)},
       R"(note("c5@0.33 c5@0.12 c5@1.00"))"},
  };
  for (const auto& row : rows) {
    auto got = NotesToMiniNotation(row.notes);
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().text();
    EXPECT_EQ(*got, row.want) << row.name;
  }
}

TEST(NotesToMiniNotationTest, RefusesNotesWithoutANoteName) {
  struct Row {
    std::vector<Note> notes;
    std::string want;
  };
  const std::vector<Row> rows = {
      {{N(-1, 1)}, "note 0: pitch -1 is outside the MIDI range 0..127"},
      {{N(60, 1), N(128, 1)}, "note 1: pitch 128 is outside the MIDI range 0..127"},
      {{N(-13, 1)}, "note 0: pitch -13 is outside the MIDI range 0..127"},
      {{N(60, std::numeric_limits<double>::infinity())}, "note 0: duration is not a finite number"},
  };
  for (const auto& row : rows) {
    auto got = NotesToMiniNotation(row.notes);
    ASSERT_FALSE(got.ok()) << row.want;
    EXPECT_EQ(got.error().text(), row.want);
  }
}

// A locale with a decimal comma must not leak into code: "0,80" is a stack in mini-notation.
TEST(FormatFixed2Test, IgnoresTheGlobalLocale) {
  struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  std::string got = FormatFixed2(0.8);
  std::locale::global(previous);
  EXPECT_EQ(got, "0.80");
  EXPECT_EQ(FormatFixed2(-0.5), "-0.50");
  EXPECT_EQ(FormatFixed2(1e6), "1000000.00");
}

}  // namespace
}  // namespace velarion::adapters::strudel
