/*
 * Pins the Strudel text produced from note lists by comparing whole strings, so a change in
 * spacing, voice order or weights shows up as a failure. Small builders make the notes, and tables
 * pair them with the expected code, drum sound or error text. Two larger inputs then probe the
 * code size limit from either side, and a last test formats numbers while a comma-decimal locale
 * is installed globally.
 */
#include "adapters/strudel/notation.h"

#include <gtest/gtest.h>

#include <limits>
#include <locale>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velarion::adapters::strudel {
namespace notation_test {
namespace {

// The velocity equals kDefaultVelocity, so rows built from this expect no .velocity(...) suffix.
// Start time and mute keep the defaults of Note.
Note N(int64_t pitch, double duration) {
  Note n;
  n.pitch = pitch;
  n.duration = duration;
  n.velocity = 100;
  return n;
}

// A note at a start time; velocity 100 unless given.
Note At(int64_t pitch, double start, double duration, int64_t velocity = 100) {
  Note n = N(pitch, duration);
  n.start_time = start;
  n.velocity = velocity;
  return n;
}

Note Muted(Note n) {
  n.mute = true;
  return n;
}

// Each note starts at the running sum of the durations before it, which gives the contiguous run
// the plain form requires. Contiguity alone is not enough: three notes of 4/3 beat are 320 ticks
// each, not a multiple of 60, so they take the general form, where their common step of 320 leaves
// no weights.
std::vector<Note> Sequence(std::initializer_list<std::pair<int64_t, double>> pitches_and_durations) {
  std::vector<Note> out;
  double at = 0;
  for (auto [pitch, duration] : pitches_and_durations) {
    out.push_back(At(pitch, at, duration));
    at += duration;
  }
  return out;
}

// Expected weights can be worked out from 240 ticks per beat and 960 per bar. Notes of 1, 0.5 and
// 2 beats end at tick 840, so the plain form is refused; the lengths 240, 120, 480 and a closing
// rest of 120 share the step 120, giving weights 2, 1, 4 and 1, with a weight of 1 left unwritten.
TEST(NotesToMiniNotationTest, PlaysEveryNoteAtItsWrittenTime) {
  struct Row {
    const char* name;
    std::vector<Note> notes;
    NoteSound sound;
    std::string want;
  };
  using enum NoteSound;
  // Each chord lasts 3.6 beats, or 864 ticks, and leaves a rest of 96 before the next bar. The
  // common step is 96, hence "@9 ~" in each bar, and velocity 90 becomes 90/127, written 0.71.
  std::vector<Note> progression;
  const int chords[4][3] = {{60, 64, 67}, {67, 71, 74}, {69, 72, 76}, {65, 69, 72}};
  for (int c = 0; c < 4; ++c) {
    for (int p : chords[c]) progression.push_back(At(p, 4.0 * c, 3.6, 90));
  }
  // Voice order follows the token sort: group, onset, end, velocity, then pitch. With equal onsets
  // the shorter e4 therefore claims the first voice ahead of the long c3, and d4 at velocity 50
  // comes before c4 at 100. In the Euclidean row the hits last 96 ticks and start at 0, 360 and
  // 720, so the lengths 96, 264 and 144 share the step 24 and give weights 4, 11 and 6. A duration
  // of 0.004 beat rounds to one tick, leaving a rest of 239 before beat 1.
  const std::vector<Row> rows = {
      {"empty list is silence", {}, kPitched, "silence"},
      {"only muted notes are silence", {Muted(At(60, 0, 4))}, kPitched, "silence"},
      {"a contiguous bar keeps the plain sequence", Sequence({{60, 1}, {64, 0.5}, {67, 2.5}}), kPitched,
       R"(note("c4 e4@0.50 g4@2.50"))"},
      {"plain sequence names every pitch", Sequence({{0, 1}, {127, 1}, {61, 1}, {70, 0.25}, {11, 0.75}}), kPitched,
       R"(note("c-1 g9 cs4 as4@0.25 b-1@0.75"))"},
      {"a run shorter than the bar ends in a rest", Sequence({{60, 1}, {64, 0.5}, {67, 2}}), kPitched,
       R"(note("c4@2 e4 g4@4 ~"))"},
      {"triplets take the exact step, not two decimals", Sequence({{60, 4.0 / 3}, {64, 4.0 / 3}, {67, 4.0 / 3}}),
       kPitched, R"(note("c4 e4 g4"))"},
      {"a triad sounds together", {At(60, 0, 4), At(64, 0, 4), At(67, 0, 4)}, kPitched, R"(note("[c4,e4,g4]"))"},
      {"chords in list order of any kind",
       {At(67, 0, 4), At(60, 0, 4), At(64, 0, 4)},
       kPitched,
       R"(note("[c4,e4,g4]"))"},
      {"four bars of chords, one cycle per bar", progression, kPitched,
       R"(note("[c4,e4,g4]@9 ~ [g4,b4,d5]@9 ~ [a4,c5,e5]@9 ~ [f4,a4,c5]@9 ~").velocity(0.71).slow(4))"},
      {"a long note under short ones is its own voice",
       {At(48, 0, 4), At(64, 0, 1), At(65, 1, 1), At(67, 2, 1), At(69, 3, 1)},
       kPitched,
       R"(note("e4 f4 g4 a4, c3"))"},
      {"a gap is a rest", {At(60, 0, 1), At(62, 2, 1)}, kPitched, R"(note("c4 ~ d4 ~"))"},
      {"a late first note starts after a rest", {At(60, 3, 1)}, kPitched, R"(note("~@3 c4"))"},
      {"three bars", {At(60, 0, 4), At(62, 4, 4), At(64, 8, 2)}, kPitched, R"(note("c4@2 d4@2 e4 ~").slow(3))"},
      {"tiny and zero durations last one grid step",
       {At(60, 0, 0.004), At(62, 1, 0)},
       kPitched,
       R"(note("c4 ~@239 d4 ~@719"))"},
      {"muted notes are rests", {At(60, 0, 1), Muted(At(62, 1, 1)), At(64, 2, 2)}, kPitched, R"(note("c4 ~ e4@2"))"},
      {"velocities that differ are kept",
       {At(60, 0, 1, 100), At(62, 1, 1, 50), At(64, 2, 2, 127)},
       kPitched,
       R"(note("c4 d4 e4@2").velocity("0.79 0.39 1.00@2"))"},
      {"one shared velocity other than the default is written",
       {At(60, 0, 0.5, 40), At(64, 1, 0.5, 40), At(67, 2, 0.5, 40)},
       kPitched,
       R"(note("c4 ~ e4 ~ g4 ~@3").velocity(0.31))"},
      {"a plain bar at one shared velocity keeps its form and the velocity",
       {At(60, 0, 2, 40), At(64, 2, 2, 40)},
       kPitched,
       R"(note("c4@2.00 e4@2.00").velocity(0.31))"},
      {"drums at one shared velocity",
       {At(36, 0, 1, 64), At(36, 2, 1, 64)},
       kDrums,
       R"(s("bd ~ bd ~").velocity(0.50))"},
      {"velocities out of range are clamped",
       {At(60, 0, 2, 300), At(62, 2, 2, -4)},
       kPitched,
       R"(note("c4 d4").velocity("1.00 0.00"))"},
      {"one velocity per voice",
       {At(60, 0, 1, 100), At(62, 0, 1, 50)},
       kPitched,
       R"(stack(note("d4 ~@3").velocity(0.39), note("c4 ~@3").velocity(0.79)))"},
      {"drum grid as drum sounds, one voice per sound",
       {At(36, 0, 0.5), At(38, 1, 0.5), At(36, 2, 0.5), At(38, 3, 0.5)},
       kDrums,
       R"(s("bd ~@3 bd ~@3, ~@2 sn ~@3 sn ~"))"},
      {"Euclidean 3 of 8 on the Bjorklund steps",
       {At(36, 0, 0.4), At(36, 1.5, 0.4), At(36, 3, 0.4)},
       kDrums,
       R"(s("bd@4 ~@11 bd@4 ~@11 bd@4 ~@6"))"},
      {"accents and ghost notes",
       {At(36, 0, 0.25, 120), At(42, 0, 0.25, 60), At(42, 0.5, 0.25, 90), At(38, 1, 0.25, 100)},
       kDrums,
       R"(stack(s("bd ~@15").velocity(0.94), s("~@4 sn ~@11").velocity(0.79), s("hh ~ hh ~@13").velocity("0.47 ~ 0.71 ~@13")))"},
      {"a one-bar drum run is never the plain pitched form", Sequence({{36, 2}, {38, 2}}), kDrums,
       R"(s("bd ~, ~ sn"))"},
  };
  // min_bars stays at its default of 1, which keeps the plain form reachable. The assertion on
  // ok() must stop the test, since the next line dereferences the result.
  for (const auto& row : rows) {
    auto got = NotesToMiniNotation(row.notes, row.sound);
    ASSERT_TRUE(got.ok()) << row.name << ": " << got.error().text();
    EXPECT_EQ(*got, row.want) << row.name;
  }
}

TEST(NotesToMiniNotationTest, GeneralMidiDrumsPlayTheLocalSampleNames) {
  // Pitches 0, 34, 83 and 127 lie outside the 35..82 table and reach the fallback: "bd" below it,
  // "hh" above it.
  const std::vector<std::pair<int64_t, std::string_view>> rows = {
      {35, "bd"}, {36, "bd"}, {37, "cp"}, {38, "sn"}, {39, "cp"}, {40, "sn"},  {41, "bd"},
      {42, "hh"}, {44, "hh"}, {46, "ho"}, {47, "sn"}, {49, "cr"}, {51, "cr"},  {56, "cb"},
      {70, "hh"}, {82, "hh"}, {0, "bd"},  {34, "bd"}, {83, "hh"}, {127, "hh"},
  };
  for (const auto& [pitch, sound] : rows) EXPECT_EQ(DrumSoundFor(pitch), sound) << pitch;
}

TEST(NotesToMiniNotationTest, RefusesNotesItCannotPlace) {
  struct Row {
    std::vector<Note> notes;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Comparisons with NaN are false, so a sign check alone would accept it; the finite check has to
  // catch it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Checks run note by note, finiteness before sign, so a start of minus infinity is reported as
  // not finite rather than negative. They also run before muted notes are dropped, which is why
  // the muted row still fails.
  const std::vector<Row> rows = {
      {{N(-1, 1)}, "note 0: pitch -1 is outside the MIDI range 0..127"},
      {{N(60, 1), N(128, 1)}, "note 1: pitch 128 is outside the MIDI range 0..127"},
      {{N(-13, 1)}, "note 0: pitch -13 is outside the MIDI range 0..127"},
      {{N(60, inf)}, "note 0: duration is not a finite number"},
      {{N(60, 1), N(60, -3)}, "note 1: duration -3 is negative"},
      {{At(60, -0.5, 1)}, "note 0: start time -0.5 is negative"},
      {{N(60, 1), At(60, nan, 1)}, "note 1: start time is not a finite number"},
      {{At(60, -inf, 1)}, "note 0: start time is not a finite number"},
      {{At(60, 16383, 2)}, "note 0: ends at beat 16385, after the last beat a pattern may reach (16384)"},
      {{Muted(At(60, -1, 1))}, "note 0: start time -1 is negative"},
  };
  for (const auto& row : rows) {
    auto got = NotesToMiniNotation(row.notes);
    ASSERT_FALSE(got.ok()) << row.want;
    EXPECT_EQ(got.error().text(), row.want);
  }
}

// Every note alone in its own voice with its own velocity: the worst case for size,
// refused rather than sent.
TEST(NotesToMiniNotationTest, RefusesCodeAboveTheSizeLimit) {
  std::vector<Note> notes;
  // Onsets are 2.4 ticks apart and the last is at beat 99.99, before the first note ends at beat
  // 100, so no voice is ever freed for reuse.
  for (int i = 0; i < 10000; ++i) notes.push_back(At(60 + i % 12, i * 0.01, 100, 1 + i % 127));
  auto got = NotesToMiniNotation(notes);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "the notes would make Strudel code longer than 262144 bytes; write fewer notes or fewer bars at once");
}

TEST(NotesToMiniNotationTest, TenThousandNotesInSequenceFitTheLimit) {
  std::vector<Note> notes;
  // Back-to-back quarter-beat notes share one voice and one step, so no rests or weights are
  // written. Names and velocities come to roughly 8 bytes a note, well under the limit.
  for (int i = 0; i < 10000; ++i) notes.push_back(At(48 + i % 24, i * 0.25, 0.25, 60 + i % 40));
  auto got = NotesToMiniNotation(notes);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_LE(got->size(), kMaxCodeBytes);
  // 10000 notes of 0.25 beat make 2500 beats, or 625 bars; the suffix is 10 characters long, so
  // this position means it ends the code.
  EXPECT_EQ(got->rfind(".slow(625)"), got->size() - 10);
}

// A locale with a decimal comma must not leak into code: "0,80" is a stack in mini-notation.
TEST(FormatFixed2Test, IgnoresTheGlobalLocale) {
  struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The locale takes ownership of the facet, so nothing here deletes it.
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  std::string got = FormatFixed2(0.8);
  // Restored before the first expectation, so the comma locale covers just the one conversion
  // under test and does not carry over into later tests.
  std::locale::global(previous);
  EXPECT_EQ(got, "0.80");
  EXPECT_EQ(FormatFixed2(-0.5), "-0.50");
  EXPECT_EQ(FormatFixed2(1e6), "1000000.00");
}

}  // namespace
}  // namespace notation_test
}  // namespace velarion::adapters::strudel
