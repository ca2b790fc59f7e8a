/*
 * Pins down the grid compiler, the two renderers, the row splitter, the drum guess and the pad
 * label map with tables of inputs and exact results. Compiled notes are reduced to N values, so a
 * case fixes pitch, start, duration, velocity and the order of the notes at once. Most tables run
 * at two steps per beat, where one character is half a beat and a bar is eight characters. The
 * last test drops exact results and sends random grids through compile, render and split, checking
 * only bounds. The tests share no state beyond the small helpers at the top, so they may run in
 * any order.
 */
#include "music/grid_notation.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace velarion::music {
namespace grid_notation_test {
namespace {

// Notes compared by value: pitch, start, duration, velocity.
struct N {
  int64_t pitch;
  double start;
  double duration;
  int64_t velocity;
  // Doubles are compared exactly. That holds because the expected times are multiples of a quarter
  // beat, which binary floating point stores without error; a grid at three steps per beat would
  // need a tolerance.
  bool operator==(const N&) const = default;
};

// Keeps the order of the input, so a compiler that returned the right notes in another order would
// fail the comparisons.
std::vector<N> Simple(const std::vector<Note>& notes) {
  std::vector<N> out;
  for (const auto& n : notes) out.push_back(N{n.pitch, n.start_time, n.duration, n.velocity});
  return out;
}

// N has no stream operator, so a failing comparison would print it as raw bytes; this gives the
// message readable notes.
std::string Show(const std::vector<N>& notes) {
  std::ostringstream os;
  for (const auto& n : notes) os << "{" << n.pitch << "," << n.start << "," << n.duration << "," << n.velocity << "}";
  return os.str();
}

// Sets only the four fields the tests compare; anything else in the note keeps its default.
Note MakeNote(int64_t pitch, double start, double duration, int64_t velocity) {
  Note n;
  n.pitch = pitch;
  n.start_time = start;
  n.duration = duration;
  n.velocity = velocity;
  return n;
}

TEST(CompileGrid, ReadsRowsAsTheNotationSays) {
  struct Case {
    std::string grid;
    CustomLabels labels;
    std::vector<N> notes;
    // The reading expected when the grid has to decide for itself; grids without a usable row
    // expect false.
    bool drum;
    // Counts only rows that name a pitch outside 0..127. Rows that are skipped for another reason,
    // such as a C4 row in a drum grid, leave it at 0.
    int64_t dropped;
  };
  // In "KK|x---|x---|" the second x is step 4, as the bar takes no time, so it starts at beat 2.
  // One KK row turns the whole grid into drums and silences the C4 and E4 rows around it, and "Cb"
  // is a drum label before it is C flat. The symbol o means 100 in drums but 90 in melodies. A
  // custom label hides the built-in one even when its pitch is unusable: KK mapped to 300 is
  // dropped and does not fall back to 36.
  const std::vector<Case> cases = {
      {"", {}, {}, false, 0},
      {"# a comment\n\n   # another", {}, {}, false, 0},
      {"KK|x---|x---|", {}, {{36, 0, 0.5, 90}, {36, 2, 0.5, 90}}, true, 0},
      {"KK|x-x-x-x-|", {}, {{36, 0, 0.5, 90}, {36, 1, 0.5, 90}, {36, 2, 0.5, 90}, {36, 3, 0.5, 90}}, true, 0},
      {"KK|x---\\nSN|--x-", {}, {{36, 0, 0.5, 90}, {38, 1, 0.5, 90}}, true, 0},
      {"KK|x---\nSN|--x-", {}, {{36, 0, 0.5, 90}, {38, 1, 0.5, 90}}, true, 0},
      {"KK|x\nKICK|x\nBD|x", {{"KK", 48}}, {{48, 0, 0.5, 90}, {36, 0, 0.5, 90}, {36, 0, 0.5, 90}}, true, 0},
      {"kk|x", {}, {{36, 0, 0.5, 90}}, true, 0},
      {"kk |O", {{"kk", 37}}, {{37, 0, 0.5, 127}}, true, 0},
      {"HT2|x---", {}, {}, false, 0},
      {"SN|.-_ ?x", {}, {{38, 0, 0.5, 50}, {38, 2.5, 0.5, 90}}, true, 0},
      {"HC|OX*ox+.",
       {},
       {{42, 0, .5, 127},
        {42, .5, .5, 120},
        {42, 1, .5, 110},
        {42, 1.5, .5, 100},
        {42, 2, .5, 90},
        {42, 2.5, .5, 85},
        {42, 3, .5, 50}},
       true,
       0},
      {"C4|o---\nKK|x---\nE4|o---", {}, {{36, 0, 0.5, 90}}, true, 0},
      {"Cb|o---", {}, {{56, 0, 0.5, 100}}, true, 0},
      {"C|o---", {}, {{60, 0, 0.5, 90}}, false, 0},
      {"C4|oooo----", {}, {{60, 0, 2, 90}}, false, 0},
      {"C4|o-o-", {}, {{60, 0, 0.5, 90}, {60, 1, 0.5, 90}}, false, 0},
      {"C4|O...", {}, {{60, 0, 2, 110}}, false, 0},
      {"C4|XX--", {}, {}, false, 0},
      {"60|x---", {}, {{60, 0, 0.5, 90}}, false, 0},
      {"C4|..|oo", {}, {{60, 0, 2, 60}}, false, 0},
      {"C0|o\nA4|o\nB#4|o\nCb4|o\nbb|o\nf#3 |*",
       {},
       {{12, 0, .5, 90}, {69, 0, .5, 90}, {72, 0, .5, 90}, {59, 0, .5, 90}, {70, 0, .5, 90}, {54, 0, .5, 110}},
       false,
       0},
      // The accidental signs read as # and b.
      {"F\u266f3|o\nB\u266d2|o\ne\u266d4 |*", {}, {{54, 0, .5, 90}, {46, 0, .5, 90}, {63, 0, .5, 110}}, false, 0},
      // Indented rows are read; the ruler of a rendered grid is not a row.
      {"C4 |o---|\n  E4|o---|\n\tG4|--o-|\n   |1 2 3 4 |",
       {},
       {{60, 0, .5, 90}, {64, 0, .5, 90}, {67, 1, .5, 90}},
       false,
       0},
      // Pitches outside the MIDI range are dropped and counted, never passed on.
      {"C10|o\nG#9|o\n200|o\nG9|o\nC99999999999999999999999|o\n99999999999999999999999|o",
       {},
       {{127, 0, .5, 90}},
       false,
       5},
      {"KK|x\nSN|x", {{"KK", 300}}, {{38, 0, .5, 90}}, true, 1},
      {"KK|x", {{"KK", -1}}, {}, true, 1},
  };
  for (const auto& c : cases) {
    auto compiled = CompileGrid(c.grid, std::nullopt, 2, c.labels);
    // The cases have no names, so the grid itself is printed to tell which one failed.
    EXPECT_EQ(Simple(compiled.notes), c.notes) << c.grid << "\n got " << Show(Simple(compiled.notes));
    EXPECT_EQ(compiled.drum, c.drum) << c.grid;
    EXPECT_EQ(compiled.dropped_rows, c.dropped) << c.grid;
    EXPECT_FALSE(compiled.too_many_notes) << c.grid;
  }
}

TEST(CompileGrid, PresentDrumFlagDecidesTheReading) {
  // Left to itself this grid would be drums because of its KK row; the flag overrules that, and
  // the KK row then yields nothing.
  EXPECT_EQ(Simple(CompileGrid("C4|o---\nKK|x---", false, 2).notes), (std::vector<N>{{60, 0, .5, 90}}));
  EXPECT_EQ(Simple(CompileGrid("C|o---\nKK|x---", true, 2).notes), (std::vector<N>{{36, 0, .5, 90}}));
  // Steps per beat below 1 count as 1 rather than dividing by zero.
  EXPECT_EQ(Simple(CompileGrid("KK|-x", true, 0).notes), (std::vector<N>{{36, 1, 1, 90}}));
  EXPECT_EQ(Simple(CompileGrid("KK|-x", true, 4).notes), (std::vector<N>{{36, .25, .25, 90}}));
}

TEST(CompileGrid, StopsAtTheNoteCap) {
  // Ten hits past the cap in a single row, so the limit has to act inside a row and not just
  // between rows.
  std::string row = "KK|" + std::string(kMaxGridNotes + 10, 'x');
  auto drum = CompileGrid(row, std::nullopt, 2);
  EXPECT_TRUE(drum.too_many_notes);
  EXPECT_EQ(drum.notes.size(), kMaxGridNotes);

  std::string melodic;
  // One row per note, because neighbouring symbols in one row would merge into a single held note
  // and never reach the cap.
  for (size_t i = 0; i < kMaxGridNotes + 1; ++i) melodic += "C4|o\n";
  auto held = CompileGrid(melodic, std::nullopt, 2);
  EXPECT_TRUE(held.too_many_notes);
  EXPECT_EQ(held.notes.size(), kMaxGridNotes);

  // Exactly the cap is still a complete grid; a check that fires on reaching the limit instead of
  // passing it fails here.
  EXPECT_FALSE(CompileGrid("KK|" + std::string(kMaxGridNotes, 'x'), std::nullopt, 2).too_many_notes);
}

// Kick on beats 0 and 2, snare on 1 and 3, hat on all four. The velocities 100, 127 and 60 draw as
// o, O and a dot, and beat 1 lands in cell 2.
std::vector<Note> SpecDrumPattern() {
  return {MakeNote(36, 0, .5, 100), MakeNote(36, 2, .5, 100), MakeNote(38, 1, .5, 127), MakeNote(38, 3, .5, 127),
          MakeNote(42, 0, .5, 60),  MakeNote(42, 1, .5, 60),  MakeNote(42, 2, .5, 60),  MakeNote(42, 3, .5, 60)};
}

TEST(RenderGrid, DrawsGridsAsTheNotationSays) {
  struct Case {
    std::string name;
    std::vector<Note> notes;
    std::optional<bool> drum;
    CustomNames names;
    std::string text;
  };
  // A bar is four beats, so a note ending at 3.5 + 0.6 = 4.1 opens a second bar while one ending
  // at 4.05 does not. Velocity 70 is still a dot for drums but already o for melodies; both switch
  // to O at 111. Labels are padded to two characters for drums and three for melodies, and a
  // longer one such as "C#-1" simply pushes its own bar to the right.
  const std::vector<Case> cases = {
      {"kick snare hat", SpecDrumPattern(), std::nullopt, {}, "HC|.-.-.-.-|\nSN|--O---O-|\nKK|o---o---|\n  |1 2 3 4 |"},
      {"empty", {}, std::nullopt, {}, "(empty)"},
      {"end 4.0 is one bar", {MakeNote(60, 3.5, .5, 90)}, false, {}, "C4 |-------o|\n   |1 2 3 4 |"},
      {"end 4.1 is two bars", {MakeNote(60, 3.5, .6, 90)}, false, {}, "C4 |-------o|--------|\n   |1 2 3 4 |1 2 3 4 |"},
      {"end 4.05 is one bar and a note at 4 is not drawn",
       {MakeNote(60, 0, .5, 90), MakeNote(60, 4, .05, 90)},
       false,
       {},
       "C4 |o-------|\n   |1 2 3 4 |"},
      {"35 and 36 are both KK, 35 after the ranked rows",
       {MakeNote(35, 0, .5, 90), MakeNote(36, 1, .5, 90), MakeNote(42, 0, .5, 90)},
       true,
       {},
       "HC|o-------|\nKK|--o-----|\nKK|o-------|\n  |1 2 3 4 |"},
      {"unnamed pitches by number",
       {MakeNote(60, 0, .5, 90), MakeNote(5, 1, .5, 90)},
       true,
       {},
       "05|--o-----|\n60|o-------|\n  |1 2 3 4 |"},
      {"custom names replace labels, sharp signs become #",
       {MakeNote(36, 0, .5, 90), MakeNote(61, 1, .5, 90)},
       true,
       {{36, "BD"}, {61, "C\u266f"}},
       "BD|o-------|\nC#|--o-----|\n  |1 2 3 4 |"},
      {"names that would break the row are not used",
       {MakeNote(36, 0, .5, 90)},
       true,
       {{36, "A|B\n"}},
       "KK|o-------|\n  |1 2 3 4 |"},
      {"velocity thresholds, drums",
       {MakeNote(36, 0, .5, 70), MakeNote(36, .5, .5, 71), MakeNote(36, 1, .5, 110), MakeNote(36, 1.5, .5, 111)},
       true,
       {},
       "KK|.ooO----|\n  |1 2 3 4 |"},
      {"velocity thresholds, melodic",
       {MakeNote(60, 0, .5, 69), MakeNote(60, .5, .5, 70), MakeNote(60, 1, .5, 110), MakeNote(60, 1.5, .5, 111)},
       false,
       {},
       "C4 |.ooO----|\n   |1 2 3 4 |"},
      {"highest pitch first, held notes as runs, short notes one cell",
       {MakeNote(60, 0, 1, 90), MakeNote(64, 1, 2, 110), MakeNote(61, 3, .1, 50)},
       false,
       {},
       "E4 |--oooo--|\nC#4|------.-|\nC4 |oo------|\n   |1 2 3 4 |"},
      {"below octave 0",
       {MakeNote(0, 0, .5, 90), MakeNote(1, 0, .5, 90)},
       false,
       {},
       "C#-1|o-------|\nC-1|o-------|\n   |1 2 3 4 |"},
      {"pitches outside MIDI get no row",
       {MakeNote(60, 0, .5, 90), MakeNote(300, 0, .5, 90), MakeNote(-4, 0, .5, 90)},
       false,
       {},
       "C4 |o-------|\n   |1 2 3 4 |"},
  };
  for (const auto& c : cases) {
    auto rendered = RenderGrid(c.notes, c.drum, 2, c.names);
    EXPECT_EQ(rendered.text, c.text) << c.name;
    // Also holds for the note at beat 4 that is not drawn: the flag reports bars cut by the cell
    // limit, not notes lost to the tenth-of-a-beat rule.
    EXPECT_FALSE(rendered.truncated) << c.name;
  }
}

// Shows where a round trip loses information. The notes fill cells 0-1 and 2-3, the row reads
// "oooo", and four half-beat steps come back as one note of two beats.
TEST(RenderGrid, TouchingNotesReadBackAsOne) {
  auto rendered = RenderGrid({MakeNote(60, 0, 1, 90), MakeNote(60, 1, 1, 90)}, false, 2);
  EXPECT_EQ(Simple(CompileGrid(rendered.text, std::nullopt, 2).notes), (std::vector<N>{{60, 0, 2, 90}}));
}

TEST(RenderGrid, HugeNoteEndsAreCutToBoundedBars) {
  struct Case {
    std::string name;
    std::vector<Note> notes;
    std::optional<bool> drum;
  };
  // The third case adds 1e308 to 1e308, which overflows to infinity, and the fourth ends at 1e18
  // although it starts far below zero. Converting such ends to an integer before limiting them
  // would be undefined.
  const std::vector<Case> cases = {
      {"drum start far away", {MakeNote(36, 0, .5, 90), MakeNote(38, 1e12, .5, 90)}, true},
      {"melodic duration huge", {MakeNote(60, 0, 1e300, 90), MakeNote(62, 0, .5, 90)}, false},
      {"melodic infinite end", {MakeNote(60, 1e308, 1e308, 90), MakeNote(62, 0, .5, 90)}, false},
      {"negative start", {MakeNote(60, -1e18, 2e18, 90), MakeNote(62, 0, .5, 90)}, false},
  };
  // Four beats at two steps make 8 cells a bar, so 1024 cells hold 128 bars.
  const int64_t max_bars = kMaxRenderCells / 8;
  for (const auto& c : cases) {
    auto rendered = RenderGrid(c.notes, c.drum, 2);
    EXPECT_TRUE(rendered.truncated) << c.name;
    // Four lines at most: two note rows, the ruler and the truncation marker. The 16 leaves room
    // for the label and line break.
    EXPECT_LT(rendered.text.size(), 4u * static_cast<size_t>(kMaxRenderCells + max_bars + 16)) << c.name;
    EXPECT_NE(rendered.text.find("\n# truncated: showing " + std::to_string(max_bars) + " of "), std::string::npos)
        << c.name;
    // The marker is a comment: neither a row nor something the compiler reads.
    for (const auto& row : GridToRows(rendered.text)) EXPECT_NE(row.label[0], '#') << c.name;
  }
  // 128 bars at two steps per beat still fit whole.
  auto long_clip = RenderGrid({MakeNote(60, 0, .5, 90), MakeNote(60, 511, 1, 90)}, false, 2);
  EXPECT_FALSE(long_clip.truncated);
  // The last note ends at beat 512, which is exactly 1024 cells. The pattern is the opening bar,
  // those cells and 128 closing bars, 1153 characters.
  EXPECT_EQ(GridToRows(long_clip.text).at(0).pattern.size(), static_cast<size_t>(1 + kMaxRenderCells + max_bars));
}

TEST(GridToRows, SplitsRenderedRows) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> rows;
  };
  // Blanks around the label and at the end of the line go, while those inside the pattern stay
  // because they are rests. A comment is no row even when it contains a bar.
  const std::vector<Case> cases = {
      {"HC|.-.-|\nKK|o---|\n  |1 2 |", {{"HC", "|.-.-|"}, {"KK", "|o---|"}}},
      {"C4 |o---|\n   |1 2 3 4 |", {{"C4", "|o---|"}}},
      {"60|o---|\n05|x|", {{"60", "|o---|"}, {"05", "|x|"}}},
      {"(empty)", {}},
      {"no bar here\n\n|starts with bar\n# c|omment", {}},
      {"  SN  | x | x |  ", {{"SN", "| x | x |"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // GridRow has no equality operator, so the rows are copied into pairs that can be compared.
    for (const auto& r : GridToRows(c.text)) got.emplace_back(r.label, r.pattern);
    EXPECT_EQ(got, c.rows) << c.text;
  }
}

TEST(IsDrumTrack, GuessesFromPitchesAndLengths) {
  struct Case {
    std::vector<int64_t> pitches;
    double duration;
    bool drum;
  };
  // One pitch repeated is not taken for drums, however short its notes. The last two cases share
  // their pitches, three of five in the drum range, and differ only in length: 0.25 tips them to
  // drums and 1 does not.
  const std::vector<Case> cases = {
      {{36, 38, 42}, .5, true},
      {{60, 64, 67}, .5, false},
      {{36, 36, 36, 36}, .25, false},
      {{36, 43, 48}, 1, true},
      {{36}, .5, false},
      {{84, 88, 91, 96}, .25, false},
      {{36, 60, 70, 80}, 2, true},         // general-MIDI range, not narrow
      {{36, 60, 70, 90, 100}, .25, true},  // 60% in range with short, even lengths
      {{36, 60, 70, 90, 100}, 1, false},
  };
  for (const auto& c : cases) {
    std::vector<Note> notes;
    for (size_t i = 0; i < c.pitches.size(); ++i) notes.push_back(MakeNote(c.pitches[i], double(i), c.duration, 90));
    EXPECT_EQ(IsDrumTrack(notes), c.drum) << ::testing::PrintToString(c.pitches);
  }
}

TEST(BuildLabelMapFromPads, FirstPadClaimsALabel) {
  struct Case {
    std::vector<DrumPad> pads;
    CustomLabels labels;
  };
  // Order in the list decides, not pitch: pad 40 takes SN ahead of 38. A pad that finds its label
  // taken may still get another, as "Hard Snare" does, or none, as "Kick 2" does. Word order
  // counts too: "Low Tom" becomes LT and "Tom Low" stays without a label.
  const std::vector<Case> cases = {
      {{{36, "Kick 1"}, {37, "Kick 2"}}, {{"KK", 36}}},
      {{{38, "Hard Snare"}}, {{"SN", 38}}},
      {{{40, "Snare"}, {38, "Hard Snare"}}, {{"SN", 40}, {"RD", 38}}},
      {{{36, ""}, {37, "Clap"}}, {{"CL", 37}}},
      {{{46, "Open Hi-Hat"}, {42, "Closed Hat"}, {44, "Hi-Hat"}}, {{"HO", 46}, {"HC", 42}}},
      {{{47, "Mid Tom"}, {45, "Tom Low"}, {48, "Low Tom"}}, {{"MT", 47}, {"LT", 48}}},
      {{{53, "Ride Bell"}, {51, "RIDE"}, {56, "Cow Bell"}}, {{"RB", 53}, {"RD", 51}, {"CB", 56}}},
      {{{82, "Tambourine"}, {70, "Shaker"}}, {{"SH", 82}}},
  };
  for (const auto& c : cases) {
    // The message reads the first pad, so a new case must list at least one.
    EXPECT_EQ(BuildLabelMapFromPads(c.pads), c.labels) << c.pads.size() << " pads, first " << c.pads[0].name;
  }
}

// Random grids in the notation's own alphabet, plus bytes it never uses: compiling and
// rendering must stay inside their bounds and never crash.
TEST(GridNotationRandomized, CompileAndRenderStayBounded) {
  // The fixed seed repeats the same grids on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937_64 rng(20240610);
  // Drawn byte by byte, so multi-byte characters mostly arrive broken. Repeated characters raise
  // their odds, bars above all.
  const std::string alphabet = "KKSNHCHOkkCDEFGABcdefgab#b0123456789|||||---___   \t\\n\nxXoO*+.#?\xe2\x99\xaf\xff";
  // The range is inclusive, and n must be at least 1: with 0, n - 1 would wrap around to the
  // largest size_t.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Starting lines with likely labels gets many of them past the label check; purely random text
  // would seldom form a row.
  const std::vector<std::string> heads = {"KK|", "SN |", "C4|",  "60|", "Bb2|", "  E4|", "C99999999999|",
                                          "bd|", "HC|",  "999|", "#",   "",     "|"};
  for (int round = 0; round < 20000; ++round) {
    std::string grid;
    size_t lines = 1 + pick(6);
    for (size_t l = 0; l < lines; ++l) {
      grid += heads[pick(heads.size())];
      // One round in a hundred has lines of up to 2999 characters, so several together can pass
      // the note cap; the other rounds stay short to keep the test quick.
      size_t len = pick(round % 100 == 0 ? 3000 : 60);
      for (size_t i = 0; i < len; ++i) grid += alphabet[pick(alphabet.size())];
      grid += '\n';
    }
    std::optional<bool> drum;
    if (round % 3 == 1) drum = true;
    if (round % 3 == 2) drum = false;
    // Gives -3 to 8, so zero and negative steps per beat are covered as well.
    int64_t steps = static_cast<int64_t>(pick(12)) - 3;
    CustomLabels labels;
    if (round % 5 == 0) labels = {{"zz", static_cast<int64_t>(pick(400)) - 100}, {"KK", 37}};

    auto compiled = CompileGrid(grid, drum, steps, labels);
    ASSERT_LE(compiled.notes.size(), kMaxGridNotes);
    for (const auto& n : compiled.notes) {
      // ASSERT ends the test at the first bad note and prints its grid, instead of repeating the
      // failure over thousands of rounds.
      ASSERT_GE(n.pitch, 0) << grid;
      ASSERT_LE(n.pitch, 127) << grid;
      ASSERT_GE(n.velocity, 1) << grid;
      ASSERT_LE(n.velocity, 127) << grid;
      ASSERT_GT(n.duration, 0) << grid;
      ASSERT_GE(n.start_time, 0) << grid;
    }
    // Uses the reading the compiler settled on but the raw step value, so the renderer has to cope
    // with steps below 1 by itself.
    auto rendered = RenderGrid(compiled.notes, compiled.drum, steps);
    // At most 128 rows of at most kMaxRenderCells cells plus bars, label and ruler.
    ASSERT_LT(rendered.text.size(), 129u * (2 * kMaxRenderCells + 16) + 64) << grid;
    auto rows = GridToRows(rendered.text);
    // One row for each pitch from 0 to 127 at most; a ruler counted as a row could push a full
    // grid to 129.
    ASSERT_LE(rows.size(), 128u);
  }
}

}  // namespace
}  // namespace grid_notation_test
}  // namespace velarion::music
