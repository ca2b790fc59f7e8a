/*
 * Checks the drum, bass, humanize and harmonize generators and the seeded random source against
 * note lists worked out by hand. Each generated Note is cut down to a four-field tuple, so whole
 * patterns can be compared with one equality. Drum results are sorted on both sides first, while
 * most bass tables also pin the order of the notes. Randomness is scripted where exact shifts
 * matter, and the log of draws is part of what gets checked. Long clips are compared with a
 * one-bar result laid out repeatedly, so those tests follow the generator's own bar.
 */
#include "music/generators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "music/theory.h"

namespace velarion::music {
namespace {

using records::Note;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// pitch, start, duration, velocity: the four fields generated notes carry.
using N = std::tuple<int64_t, double, double, int64_t>;

// Drops mute and note_id, so tests that care about those two fields must check them on the notes
// themselves.
std::vector<N> Tuples(const std::vector<Note>& notes) {
  std::vector<N> out;
  for (const auto& n : notes) out.emplace_back(n.pitch, n.start_time, n.duration, n.velocity);
  return out;
}

// Tuple order is pitch, then start, duration and velocity. Sorting both sides makes a comparison
// ignore the order in which a generator emits its rows.
std::vector<N> Sorted(std::vector<N> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Notes of one pitch on a grid: `starts` with one duration and velocity.
void AddRow(std::vector<N>& out, int64_t pitch, std::vector<double> starts, double dur, int64_t vel) {
  for (double s : starts) out.emplace_back(pitch, s, dur, vel);
}

// A scripted random source that hands out prepared values and logs what was asked.
class ScriptedRandom : public RandomSource {
 public:
  // Both queues are consumed from the front and must hold a value for each expected draw, because
  // front() on an empty deque is undefined behaviour.
  std::deque<double> uniforms;
  std::deque<int64_t> ints;
  // One entry per draw, in order: "u" for a uniform, "i0-8" for an integer asked for between 0 and
  // 8. Tests compare it to pin both the order and the bounds of the draws.
  std::vector<std::string> calls;

  double Uniform01() override {
    calls.push_back("u");
    double v = uniforms.front();
    uniforms.pop_front();
    return v;
  }
  int64_t UniformInt(int64_t lo, int64_t hi) override {
    calls.push_back("i" + std::to_string(lo) + "-" + std::to_string(hi));
    // The scripted value is returned without a check against lo and hi, so a test must keep its
    // own values inside the range it expects.
    int64_t v = ints.front();
    ints.pop_front();
    return v;
  }
};

// Leaves mute and note_id at the defaults of Note; tests set them afterwards where they matter.
Note MakeNote(int64_t pitch, double start, double dur, int64_t vel) {
  Note n;
  n.pitch = pitch;
  n.start_time = start;
  n.duration = dur;
  n.velocity = vel;
  return n;
}

TEST(DrumNotes, Table) {
  struct Row {
    const char* part;
    int note;
  } rows[] = {{"kick", 36},    {"snare", 38},   {"hihat", 42},   {"openhat", 46}, {"clap", 39},
              {"rim", 37},     {"ride", 51},    {"crash", 49},   {"perc", 56},    {"shaker", 70},
              {"low_tom", 41}, {"mid_tom", 47}, {"high_tom", 50}};
  for (const auto& r : rows) EXPECT_EQ(DrumNoteFor(r.part), r.note) << r.part;
  EXPECT_EQ(DrumNoteFor("cowbell"), std::nullopt);
  // The order of the names is compared too, not just the set.
  EXPECT_EQ(DrumStyles(),
            (std::vector<std::string_view>{"basic", "house", "hiphop", "dnb", "trap", "jazz", "rock", "latin"}));
}

// One 4-beat bar: kick on each beat, snare on beats 1 and 3 counted from 0, hats every half beat.
// Hats take their own velocity because their distance from the main one is not fixed: the table
// expects 95 for 100, but 11 for 10.
std::vector<N> BasicPattern(int64_t kick_snare_vel, int64_t hat_vel) {
  std::vector<N> want;
  AddRow(want, 36, {0, 1, 2, 3}, 0.2, kick_snare_vel);
  AddRow(want, 38, {1, 3}, 0.2, kick_snare_vel);
  AddRow(want, 42, {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5}, 0.2, hat_vel);
  return Sorted(want);
}

TEST(GenerateDrumPattern, Golden) {
  std::vector<N> house_swung;
  AddRow(house_swung, 36, {0, 1, 2, 3}, 0.2, 100);
  AddRow(house_swung, 38, {1, 3}, 0.2, 100);
  // Sixteen quarter-beat hats. With swing 1 the odd steps come half a step late and softer: step 7
  // moves from 1.75 to 1.875 with velocity 85. The open hats below sit on steps 7 and 15 and so
  // carry the same delay.
  for (int j = 0; j < 16; ++j) {
    bool odd = j % 2 == 1;
    house_swung.emplace_back(42, j * 0.25 + (odd ? 0.125 : 0), 0.2, odd ? 85 : 95);
  }
  AddRow(house_swung, 46, {1.875, 3.875}, 0.2, 100);  // open hats: odd steps, plain velocity

  std::vector<N> jazz;
  // Steps here are thirds of a beat, with times rounded to four decimals. The length is 0.8 of a
  // step in both grids: 0.8 / 3 gives 0.2667, and 0.8 * 0.25 gives the 0.2 used elsewhere.
  AddRow(jazz, 36, {0, 2}, 0.2667, 100);
  AddRow(jazz, 38, {3}, 0.2667, 100);
  AddRow(jazz, 51, {0, 0.6667, 1, 1.6667, 2, 2.6667, 3, 3.6667}, 0.2667, 100);

  // Two bars keep the one-bar groove's sixteenths, not a half-time stretch of it.
  std::vector<N> basic_len8;
  AddRow(basic_len8, 36, {0, 1, 2, 3, 4, 5, 6, 7}, 0.2, 100);
  AddRow(basic_len8, 38, {1, 3, 5, 7}, 0.2, 100);
  AddRow(basic_len8, 42, {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5}, 0.2, 95);
  AddRow(basic_len8, 42, {4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5}, 0.2, 95);

  // Half a bar: the groove's first half, the rest left out.
  std::vector<N> basic_len2;
  AddRow(basic_len2, 36, {0, 1}, 0.2, 100);
  AddRow(basic_len2, 38, {1}, 0.2, 100);
  AddRow(basic_len2, 42, {0, 0.5, 1, 1.5}, 0.2, 95);

  struct Row {
    const char* name;
    const char* style;
    int64_t velocity;
    double length;
    double swing;
    std::vector<N> want;
  } rows[] = {
      {"basic", "basic", 100, 4, 0, BasicPattern(100, 95)},
      {"basic swung: no odd hits", "basic", 100, 4, 1, BasicPattern(100, 95)},
      {"unknown style", "polka", 100, 4, 0, BasicPattern(100, 95)},
      {"soft hats floor at 1", "basic", 10, 4, 0, BasicPattern(10, 11)},
      {"loud clamps", "basic", 200, 4, 0, BasicPattern(127, 127)},
      {"zero velocity", "basic", 0, 4, 0, BasicPattern(1, 11)},
      {"hostile velocity", "basic", kMax, 4, 0, BasicPattern(127, 127)},
      {"house swung", "house", 100, 4, 1, Sorted(house_swung)},
      {"jazz triplets", "jazz", 100, 4, 0, Sorted(jazz)},
      {"basic over 8 beats", "basic", 100, 8, 0, Sorted(basic_len8)},
      {"basic over 2 beats", "basic", 100, 2, 0, Sorted(basic_len2)},
      {"no length", "basic", 100, 0, 0, {}},
  };
  // Doubles are compared exactly, so a start of two thirds must come back as 0.6667 and not as the
  // unrounded fraction.
  for (const auto& r : rows) {
    EXPECT_EQ(Sorted(Tuples(GenerateDrumPattern(r.style, r.velocity, r.length, r.swing))), r.want) << r.name;
  }
}

TEST(GenerateDrumPattern, EveryStyleFillsItsLength) {
  for (auto style : DrumStyles()) {
    // Swing is non-zero on purpose of the bounds below: a delayed last step must still start
    // before beat 4.
    auto notes = GenerateDrumPattern(style, 100, 4, 0.5);
    ASSERT_FALSE(notes.empty()) << style;
    for (const auto& n : notes) {
      EXPECT_GE(n.start_time, 0) << style;
      EXPECT_LT(n.start_time, 4) << style;
      EXPECT_GE(n.velocity, 1);
      EXPECT_LE(n.velocity, 127);
    }
  }
}

// The notes of `one_bar` laid into each of `bars` bars, sorted.
std::vector<N> Repeated(const std::vector<N>& one_bar, int bars) {
  std::vector<N> out;
  for (int b = 0; b < bars; ++b) {
    // Adding 4 * b to a rounded start can leave a binary error in the last bits. Rounding to four
    // decimals again yields the same double as the rounded literal, which the exact comparison
    // needs.
    for (auto [pitch, start, dur, vel] : one_bar) out.emplace_back(pitch, RoundTo(start + 4.0 * b, 4), dur, vel);
  }
  return Sorted(out);
}

TEST(GenerateDrumPattern, LongerClipsRepeatTheBar) {
  for (auto style : DrumStyles()) {
    // The expected value comes from the generator itself, so this test proves repetition only; the
    // golden table covers the content of the bar.
    const auto bar = Tuples(GenerateDrumPattern(style, 100, 4, 0));
    for (int bars : {2, 4}) {
      EXPECT_EQ(Sorted(Tuples(GenerateDrumPattern(style, 100, 4.0 * bars, 0))), Repeated(bar, bars))
          << style << " over " << bars << " bars";
    }
  }
}

TEST(GenerateBassLine, LongerClipsRepeatTheBar) {
  for (const char* style : {"basic", "octave", "syncopated", "arpeggiated", "walking"}) {
    // The result carries either notes or an error, so ok() is asserted before it is dereferenced.
    auto bar = GenerateBassLine("C", "minor", style, 100, 2, 4);
    ASSERT_TRUE(bar.ok()) << style;
    for (int bars : {2, 4}) {
      auto got = GenerateBassLine("C", "minor", style, 100, 2, 4.0 * bars);
      ASSERT_TRUE(got.ok()) << style;
      EXPECT_EQ(Sorted(Tuples(*got)), Repeated(Tuples(*bar), bars)) << style << " over " << bars << " bars";
    }
  }
}

TEST(Generators, StopJustPastTheNoteLimit) {
  // A length beyond what may be written comes back one note over the limit, for the caller
  // to refuse, however large it is.
  for (double length : {1e6, 1e300}) {
    // One note over the limit tells the caller "too long" apart from a clip that fits exactly. At
    // 1e300 beats the generator has to stop by note count, since walking the whole length would
    // not finish.
    EXPECT_EQ(GenerateDrumPattern("house", 100, length, 0).size(), kMaxGeneratedNotes + 1) << length;
    auto bass = GenerateBassLine("C", "minor", "walking", 100, 2, length);
    ASSERT_TRUE(bass.ok());
    EXPECT_EQ(bass->size(), kMaxGeneratedNotes + 1) << length;
  }
}

// C in octave 2 is pitch 36, and the scale runs 36, 38, 39, 41, 43, 44, 46, 48. Walking climbs it
// in half beats, while the arpeggio cycles 36, 39, 43 every two thirds of a beat. The end of a
// clip is exclusive: syncopated over 2 beats loses the note that starts at beat 2. An unknown
// style gives the basic line.
TEST(GenerateBassLine, CMinorOctave2) {
  struct Row {
    const char* style;
    double length;
    std::vector<N> want;
  } rows[] = {
      {"basic", 4, {{36, 0, 0.8, 100}, {36, 1, 0.8, 100}, {36, 2, 0.8, 100}, {36, 3, 0.8, 100}}},
      {"nonsense", 4, {{36, 0, 0.8, 100}, {36, 1, 0.8, 100}, {36, 2, 0.8, 100}, {36, 3, 0.8, 100}}},
      {"octave", 4, {{36, 0, 0.6, 100}, {48, 1, 0.6, 100}, {36, 2, 0.6, 100}, {48, 3, 0.6, 100}}},
      {"syncopated",
       4,
       {{36, 0, 0.4, 100},
        {38, 0.75, 0.4, 100},
        {39, 1.5, 0.4, 100},
        {41, 2, 0.4, 100},
        {43, 2.75, 0.4, 100},
        {44, 3.5, 0.4, 100}}},
      {"syncopated", 2, {{36, 0, 0.4, 100}, {38, 0.75, 0.4, 100}, {39, 1.5, 0.4, 100}}},
      {"arpeggiated",
       4,
       {{36, 0, 0.4667, 100},
        {39, 0.6667, 0.4667, 100},
        {43, 1.3333, 0.4667, 100},
        {36, 2, 0.4667, 100},
        {39, 2.6667, 0.4667, 100},
        {43, 3.3333, 0.4667, 100}}},
      {"walking",
       4,
       {{36, 0, 0.45, 100},
        {38, 0.5, 0.45, 95},
        {39, 1, 0.45, 100},
        {41, 1.5, 0.45, 95},
        {43, 2, 0.45, 100},
        {44, 2.5, 0.45, 95},
        {46, 3, 0.45, 100},
        {48, 3.5, 0.45, 95}}},
  };
  for (const auto& r : rows) {
    auto got = GenerateBassLine("C", "minor", r.style, 100, 2, r.length);
    ASSERT_TRUE(got.ok()) << r.style;
    // Left unsorted, so the notes must also arrive in time order as listed.
    EXPECT_EQ(Tuples(*got), r.want) << r.style << " " << r.length;
  }
}

TEST(GenerateBassLine, EdgesAndErrors) {
  // Walking softens odd notes but never below 1.
  auto soft = GenerateBassLine("C", "minor", "walking", 3, 2, 4);
  ASSERT_TRUE(soft.ok());
  EXPECT_EQ((*soft)[0].velocity, 3);
  // Odd walking notes are 5 softer, as in 100 and 95 above; 3 - 5 would be -2, so the floor of 1
  // applies.
  EXPECT_EQ((*soft)[1].velocity, 1);
  // The octave jump stops at 127.
  auto high = GenerateBassLine("G", "major", "octave", 100, 9, 4);
  ASSERT_TRUE(high.ok());
  // G in octave 9 is already 127, and an octave more would be 139.
  EXPECT_EQ((*high)[1].pitch, 127);
  // No pitch in range: no notes, no error.
  auto none = GenerateBassLine("C", "major", "walking", 100, 11, 4);
  // C in octave 11 would be pitch 144, with the rest of the scale above it.
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  struct Row {
    const char* root;
    const char* scale;
    const char* want;
  } rows[] = {{"H", "minor", "unknown note name: H"}, {"C", "mixed", "unknown scale: mixed"}};
  for (const auto& r : rows) {
    auto got = GenerateBassLine(r.root, r.scale, "basic", 100, 2, 4);
    ASSERT_FALSE(got.ok());
    // The message text is compared whole, so rewording an error breaks this test.
    EXPECT_EQ(got.error().text(), r.want);
  }
}

TEST(HumanizeNotes, ZeroAmountsLeaveNotesAloneAndDrawNothing) {
  Note muted = MakeNote(60, 1.5, 0.5, 90);
  // Set because Tuples cannot see these fields; the checks below prove that they survive the copy.
  muted.mute = true;
  muted.note_id = 7;
  std::vector<Note> in = {muted, MakeNote(62, 2, 1, 80)};
  ScriptedRandom rng;
  auto out = HumanizeNotes(in, 0, 0, rng);
  EXPECT_EQ(Tuples(out), Tuples(in));
  EXPECT_TRUE(out[0].mute);
  EXPECT_EQ(out[0].note_id, 7);
  EXPECT_TRUE(rng.calls.empty());
}

TEST(HumanizeNotes, ShiftsWithinSpreadAndClamps) {
  // Defaults 0.3/0.3: spread 0.015 beat, velocity +-4.
  struct Row {
    const char* name;
    Note in;
    // Fed to Uniform01 for the timing: 0 gives the full shift of -0.015, 0.5 none, and values near
    // 1 almost +0.015.
    double u;
    // Fed to UniformInt(0, 8), where 4 is the centre: velocity 100 becomes 96 for 0 and 104 for 8.
    // From velocity 2, a draw of 0 would give -2, so 1 is expected.
    int64_t r;
    double want_start;
    int64_t want_velocity;
  } rows[] = {
      {"earliest, softest", MakeNote(60, 1, 0.5, 100), 0.0, 0, 0.985, 96},
      {"latest, loudest", MakeNote(60, 1, 0.5, 100), 0.999999, 8, 1.015, 104},
      {"middle", MakeNote(60, 1, 0.5, 100), 0.5, 4, 1, 100},
      {"never before 0", MakeNote(60, 0, 0.5, 100), 0.0, 4, 0, 100},
      {"velocity floor", MakeNote(60, 2, 0.5, 2), 0.5, 0, 2, 1},
      {"velocity ceiling", MakeNote(60, 2, 0.5, 126), 0.5, 8, 2, 127},
  };
  for (const auto& r : rows) {
    ScriptedRandom rng;
    rng.uniforms = {r.u};
    rng.ints = {r.r};
    auto out = HumanizeNotes({r.in}, 0.3, 0.3, rng);
    ASSERT_EQ(out.size(), 1u);
    // A draw of 0.999999 gives slightly less than 1.015 before rounding, so this row also needs
    // the start to be rounded.
    EXPECT_DOUBLE_EQ(out[0].start_time, r.want_start) << r.name;
    EXPECT_EQ(out[0].velocity, r.want_velocity) << r.name;
    EXPECT_EQ(out[0].pitch, 60);
    EXPECT_EQ(out[0].duration, 0.5);
    EXPECT_EQ(rng.calls, (std::vector<std::string>{"u", "i0-8"})) << r.name;  // timing draw first
  }
}

TEST(HumanizeNotes, HostileAmountsStayBounded) {
  ScriptedRandom rng;
  rng.uniforms = {0.5};
  rng.ints = {0};
  auto out = HumanizeNotes({MakeNote(60, 1, 1, 64)}, 0, 1e300, rng);
  // A timing amount of 0 takes no uniform draw. The huge velocity amount is held to a spread of
  // 127 either way, hence 0-254; a draw of 0 means 64 - 127, which is raised to 1.
  EXPECT_EQ(rng.calls, (std::vector<std::string>{"i0-254"}));
  EXPECT_EQ(out[0].velocity, 1);
  ScriptedRandom none;
  // Negative amounts behave like zero: no shift and no draw.
  out = HumanizeNotes({MakeNote(60, 1, 1, 64)}, -1, -1, none);
  EXPECT_TRUE(none.calls.empty());
}

TEST(LockedRandom, SameSeedSameSequenceAndSafeAcrossThreads) {
  LockedRandom a(42), b(42);
  for (int i = 0; i < 100; ++i) {
    // Both sources must be called in the same order, since the two kinds of draw advance one
    // sequence per object.
    ASSERT_EQ(a.Uniform01(), b.Uniform01());
    ASSERT_EQ(a.UniformInt(0, 8), b.UniformInt(0, 8));
  }
  // A reversed range yields its lower argument instead of failing.
  EXPECT_EQ(a.UniformInt(5, 2), 5);

  std::vector<std::thread> threads;
  // One counter per thread, so the threads write to separate elements and need no lock of their
  // own.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        double u = ProcessRandom().Uniform01();
        int64_t k = ProcessRandom().UniformInt(-3, 3);
        if (u < 0 || u >= 1 || k < -3 || k > 3) ++bad[t];
      }
    });
  }
  // The join must come before the counters are read; it makes the threads' writes visible here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
}

TEST(HarmonizeNotes, Golden) {
  struct Row {
    const char* name;
    const char* root;
    const char* scale;
    // Counted as musicians do, so 1 is the same note and 3 is two scale degrees up. By the same
    // rule 0 is one degree down (60 to 59), and -6 is seven degrees down, a full octave in a major
    // scale (60 to 48).
    int64_t interval;
    std::vector<int64_t> melody;
    // Can be shorter than the melody: 61 is not in C major and gets no partner, and 127 a third up
    // would be 131. In C pentatonic minor, 70 is the last degree, so two further wraps to 75.
    std::vector<int64_t> want;
  } rows[] = {
      {"thirds in C major", "C", "major", 3, {64, 71, 61, 60}, {67, 74, 64}},
      {"unison doubles", "C", "major", 1, {60, 62, 61}, {60, 62}},
      {"octave", "C", "major", 8, {60, 71}, {72, 83}},
      {"fifths", "G", "major", 5, {66}, {72}},
      {"pentatonic wraps into next octave", "C", "pentatonic_minor", 3, {70}, {75}},
      {"interval 0 steps one degree down", "C", "major", 0, {60, 64}, {59, 62}},
      {"negative interval floors to the octave below", "C", "major", -6, {60}, {48}},
      {"unknown root counts as C", "H", "major", 3, {64}, {67}},
      {"unknown scale gives nothing", "C", "nope", 3, {60, 64}, {}},
      {"results above 127 dropped", "C", "major", 3, {127, 60}, {64}},
      {"results below 0 dropped", "C", "major", -20, {2, 60}, {24}},
      {"melody outside 0-127 skipped", "C", "major", 1, {-12, 200, 60}, {60}},
      {"huge interval", "C", "major", kMax, {60}, {}},
      {"huge negative interval", "C", "major", std::numeric_limits<int64_t>::min(), {60}, {}},
  };
  for (const auto& r : rows) {
    std::vector<Note> melody;
    for (size_t i = 0; i < r.melody.size(); ++i) melody.push_back(MakeNote(r.melody[i], i * 0.5, 0.5, 100));
    auto got = HarmonizeNotes(melody, r.root, r.scale, r.interval);
    std::vector<int64_t> pitches;
    for (const auto& n : got) pitches.push_back(n.pitch);
    EXPECT_EQ(pitches, r.want) << r.name;
  }
}

TEST(HarmonizeNotes, KeepsTimingAndSoftens) {
  Note loud = MakeNote(64, 1.25, 0.75, 100);
  loud.mute = true;
  loud.note_id = 3;
  std::vector<Note> melody = {loud, MakeNote(67, 2, 1, 5)};
  auto got = HarmonizeNotes(melody, "C", "major", 3);
  // Harmony notes are 10 softer with a floor of 1, so 5 becomes 1.
  EXPECT_EQ(Tuples(got), (std::vector<N>{{67, 1.25, 0.75, 90}, {71, 2, 1, 1}}));
  // The harmony is made of new notes: neither the mute flag nor the id of the melody note is
  // carried over.
  EXPECT_FALSE(got[0].mute);
  EXPECT_FALSE(got[0].note_id.has_value());
}

}  // namespace
}  // namespace velarion::music
