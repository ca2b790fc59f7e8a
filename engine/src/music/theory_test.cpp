#include "music/theory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace velarion::music {
namespace theory_test {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::string Pattern(const std::vector<bool>& steps) {
  std::string s;
  for (bool b : steps) s += b ? 'x' : '.';
  return s;
}

TEST(NoteNameToMidi, NamesAndOctaves) {
  struct Row {
    const char* name;
    int64_t octave;
    int64_t want;
  } rows[] = {
      {"C", 4, 60},  {"Db", 4, 61}, {"A", 4, 69},  {"C", 0, 12},  {"C", -1, 0},
      {"B", 9, 131}, {"C#", 4, 61}, {"A#", 3, 58}, {"Gb", 2, 42},
  };
  for (const auto& r : rows) {
    auto got = NoteNameToMidi(r.name, r.octave);
    ASSERT_TRUE(got.ok()) << r.name;
    EXPECT_EQ(*got, r.want) << r.name << r.octave;
  }
}

// Every spelling a teacher or a model writes for a key; the letter fixes the octave, so
// Cb4 lies just below C4 and B#4 just above B4.
TEST(NoteNameToMidi, EnharmonicSpellingsInEitherCase) {
  struct Row {
    const char* name;
    int pitch_class;
    int64_t midi4;
    const char* spelling;
  } rows[] = {
      {"C", 0, 60, "C"},        {"c", 0, 60, "C"},        {"Cb", 11, 59, "Cb"},      {"cb", 11, 59, "Cb"},
      {"B#", 0, 72, "B#"},      {"b#", 0, 72, "B#"},      {"E#", 5, 65, "E#"},       {"Fb", 4, 64, "Fb"},
      {"f#", 6, 66, "F#"},      {"Bb ", 10, 70, "Bb"},    {" \tbb", 10, 70, "Bb"},   {"BB", 10, 70, "Bb"},
      {"G\u266d", 6, 66, "Gb"}, {"F\u266f", 6, 66, "F#"}, {"a\u266f", 10, 70, "A#"}, {"Db", 1, 61, "Db"},
      {"d#", 3, 63, "D#"},      {"Ab", 8, 68, "Ab"},      {"g#", 8, 68, "G#"},       {"b", 11, 71, "B"},
  };
  for (const auto& r : rows) {
    auto note = ParseNoteName(r.name);
    ASSERT_TRUE(note.has_value()) << r.name;
    EXPECT_EQ(note->pitch_class, r.pitch_class) << r.name;
    EXPECT_EQ(note->spelling, r.spelling) << r.name;
    EXPECT_EQ(*NoteNameToMidi(r.name, 4), r.midi4) << r.name;
    EXPECT_EQ(PitchClassOf(r.name), r.pitch_class) << r.name;
  }
}

TEST(NoteNameToMidi, RefusesOtherSpellings) {
  for (const char* name : {"C4", "F#4", "Cbb", "E##", "H", "", "  ", "#", "C #", "Cx", "Do", "C\u266f\u266f"}) {
    auto got = NoteNameToMidi(name, 4);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().text(), std::string("unknown note name: ") + name);
  }
}

TEST(NoteNameToMidi, HugeOctavesSaturate) {
  EXPECT_EQ(*NoteNameToMidi("C", kMax), kMax);
  EXPECT_EQ(*NoteNameToMidi("C", kMin), kMin + 12);
}

TEST(Scales, TableInOrderAndSortedNames) {
  const std::vector<std::string> table_order = {
      "major",     "minor",      "natural_minor", "harmonic_minor",  "melodic_minor",    "dorian",           "phrygian",
      "lydian",    "mixolydian", "aeolian",       "locrian",         "pentatonic_major", "pentatonic_minor", "blues",
      "chromatic", "whole_tone", "diminished",    "hungarian_minor", "arabic",           "japanese"};
  ASSERT_EQ(Scales().size(), table_order.size());
  for (size_t i = 0; i < table_order.size(); ++i) EXPECT_EQ(Scales()[i].name, table_order[i]);
  const std::vector<std::string> sorted = {
      "aeolian",        "arabic",          "blues",      "chromatic",     "diminished",       "dorian",
      "harmonic_minor", "hungarian_minor", "japanese",   "locrian",       "lydian",           "major",
      "melodic_minor",  "minor",           "mixolydian", "natural_minor", "pentatonic_major", "pentatonic_minor",
      "phrygian",       "whole_tone"};
  EXPECT_EQ(SortedScaleNames(), sorted);
  EXPECT_EQ(*FindScale("blues"), (std::vector<int>{0, 3, 5, 6, 7, 10}));
  EXPECT_EQ(FindScale("bebop"), nullptr);
}

// Callers write scale names as people say them; each reading lands on one table row.
TEST(Scales, NamesReadInAnyCaseWithTheCommonAliases) {
  struct Row {
    const char* name;
    const char* row;  // null: refused
  } rows[] = {
      {"Minor", "minor"},
      {"MINOR", "minor"},
      {"natural minor", "natural_minor"},
      {"Natural-Minor", "natural_minor"},
      {"aeolian", "aeolian"},
      {" Dorian ", "dorian"},
      {"harmonic minor", "harmonic_minor"},
      {"Harmonic  Minor", "harmonic_minor"},
      {"minor pentatonic", "pentatonic_minor"},
      {"Major Pentatonic", "pentatonic_major"},
      {"pentatonic_minor", "pentatonic_minor"},
      {"ionian", "major"},
      {"whole-tone", "whole_tone"},
      {"minor blues", "blues"},
      {"jazz minor", "melodic_minor"},
      {"bebop", nullptr},
      {"", nullptr},
      {"minor7", nullptr},
      {"\u00c9olien", nullptr},
  };
  for (const auto& r : rows) {
    const ScaleDef* def = ParseScaleName(r.name);
    if (!r.row) {
      EXPECT_EQ(def, nullptr) << r.name;
      continue;
    }
    ASSERT_NE(def, nullptr) << r.name;
    EXPECT_EQ(def->name, r.row) << r.name;
  }
  // Aliases of one sound give its notes.
  EXPECT_EQ(*FindScale("natural minor"), *FindScale("aeolian"));
  EXPECT_EQ(*FindScale("Minor"), *FindScale("minor"));
}

TEST(GetScalePitches, Golden) {
  struct Row {
    const char* root;
    const char* scale;
    int64_t octave;
    int64_t count;
    std::vector<int> want;
  } rows[] = {
      {"C", "major", 4, 2, {60, 62, 64, 65, 67, 69, 71, 72, 74, 76, 77, 79, 81, 83, 84}},
      {"C", "minor", 2, 2, {36, 38, 39, 41, 43, 44, 46, 48, 50, 51, 53, 55, 56, 58, 60}},
      {"A", "pentatonic_minor", 3, 1, {57, 60, 62, 64, 67, 69}},
      {"G", "major", 9, 2, {127}},  // everything else lies above 127
      {"C", "major", 4, 0, {60}},   // just the root
      {"C", "major", 4, -1, {48}},  // closing root one octave down
      {"C", "major", 4, -20, {}},   // nothing in range
      {"C", "major", -1, 1, {0, 2, 4, 5, 7, 9, 11, 12}},
      {"E", "major", -2, 1, {1, 3, 4}},  // only the tones that reach 0
      {"C", "chromatic", 4, kMax, {}},   // huge counts stop at 127, no hang
  };
  for (const auto& r : rows) {
    auto got = GetScalePitches(r.root, r.scale, r.octave, r.count);
    ASSERT_TRUE(got.ok()) << r.root << " " << r.scale;
    if (r.count == kMax) {
      ASSERT_EQ(got->size(), 68u);  // C4 up to G9
      EXPECT_EQ(got->front(), 60);
      EXPECT_EQ(got->back(), 127);
      continue;
    }
    EXPECT_EQ(*got, r.want) << r.root << " " << r.scale << " " << r.octave << " " << r.count;
  }
}

TEST(GetScalePitches, ScaleIsCheckedBeforeRoot) {
  struct Row {
    const char* root;
    const char* scale;
    const char* want;
  } rows[] = {
      {"H", "nope", "unknown scale: nope"},
      {"H", "major", "unknown note name: H"},
      {"C", "", "unknown scale: "},
  };
  for (const auto& r : rows) {
    auto got = GetScalePitches(r.root, r.scale, 4, 2);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), r.want);
  }
}

TEST(RomanToChord, CMajorOctave4) {
  struct Row {
    const char* numeral;
    std::vector<int> want;
  } rows[] = {
      {"I", {60, 64, 67}},      {"V7", {67, 71, 74, 77}},      {"ii", {62, 65, 69}},          {"II", {62, 66, 69}},
      {"viidim", {71, 74, 77}}, {"IVmaj7", {65, 69, 72, 76}},  {"Isus4", {60, 65, 67}},       {"Isus2", {60, 62, 67}},
      {"vi", {69, 72, 76}},     {"iiimin7", {64, 67, 71, 74}}, {"viidim7", {71, 74, 77, 80}}, {"IIIaug", {64, 68, 72}},
  };
  for (const auto& r : rows) {
    auto got = RomanToChord(r.numeral, "C", "major", 4);
    ASSERT_TRUE(got.ok()) << r.numeral << ": " << got.error().text();
    EXPECT_EQ(*got, r.want) << r.numeral;
  }
}

TEST(RomanToChord, BorrowedChordsMoveTheRootASemitone) {
  struct Row {
    const char* numeral;
    std::vector<int> want;
  } rows[] = {
      {"bVII", {70, 74, 77}},   {"bVI", {68, 72, 75}},       {"bIII", {63, 67, 70}}, {"#IV", {66, 70, 73}},
      {"#ivdim", {66, 69, 72}}, {"bVII7", {70, 74, 77, 80}}, {"biii", {63, 66, 70}},
  };
  for (const auto& r : rows) {
    auto got = RomanToChord(r.numeral, "C", "major", 4);
    ASSERT_TRUE(got.ok()) << r.numeral << ": " << got.error().text();
    EXPECT_EQ(*got, r.want) << r.numeral;
  }
  auto prog = ParseChordProgression("I-bVII-IV", "C", "major", 4);
  ASSERT_TRUE(prog.ok());
  EXPECT_EQ(*prog, (std::vector<std::vector<int>>{{60, 64, 67}, {70, 74, 77}, {65, 69, 72}}));
}

// A flat or sharp numeral is measured from the tonic's major scale in every mode, so a
// borrowed chord is the same chord whichever mode it is borrowed into; numerals without an
// accidental stay on the key's own degrees. Values written out by hand.
// In a minor key the diminished chords on the seventh degree are built on the raised
// seventh, as V is major there; the half-diminished seventh stays on the key's own degree.
TEST(RomanToChord, LeadingToneChordsInMinorKeys) {
  struct Row {
    const char* root;
    const char* scale;
    const char* numeral;
    std::vector<int> want;
    bool leading_tone;
  } rows[] = {
      {"A", "minor", "vii\u00b0", {80, 83, 86}, true},             // G# B D
      {"A", "minor", "viio7", {80, 83, 86, 89}, true},             // G# B D F
      {"E", "natural_minor", "viidim", {75, 78, 81}, true},        // D# F# A
      {"A", "pentatonic_minor", "vii\u00b0", {80, 83, 86}, true},  // read on A minor
      {"A", "minor", "vii\u00f87", {79, 82, 85, 89}, false},       // G Bb Db F
      {"A", "minor", "vii", {79, 82, 86}, false},                  // G Bb D: the key's own triad
      {"A", "harmonic_minor", "vii\u00b0", {80, 83, 86}, false},   // already the scale's degree
      {"C", "major", "vii\u00b0", {71, 74, 77}, false},            // B D F
      {"A", "dorian", "vii\u00b0", {79, 82, 85}, false},           // a mode keeps its own degree
  };
  for (const auto& r : rows) {
    bool leading = !r.leading_tone;
    auto got = RomanToChord(r.numeral, r.root, r.scale, 4, &leading);
    ASSERT_TRUE(got.ok()) << r.numeral << ": " << got.error().text();
    EXPECT_EQ(*got, r.want) << r.root << " " << r.scale << " " << r.numeral;
    EXPECT_EQ(leading, r.leading_tone) << r.root << " " << r.scale << " " << r.numeral;
  }
}

TEST(RomanToChord, BorrowedChordsInMinorAndModalKeys) {
  struct Row {
    const char* root;
    const char* scale;
    int64_t octave;
    const char* numeral;
    std::vector<int> want;  // by name in the comment
  } rows[] = {
      {"A", "minor", 3, "bVI", {65, 69, 72}},           // F A C
      {"A", "minor", 3, "bVII", {67, 71, 74}},          // G B D
      {"A", "minor", 3, "bIII", {60, 64, 67}},          // C E G
      {"A", "minor", 3, "VII", {67, 71, 74}},           // the key's own seventh degree: G B D
      {"A", "minor", 3, "iv", {62, 65, 69}},            // D F A
      {"A", "natural_minor", 3, "bVII", {67, 71, 74}},  // G B D
      {"C", "minor", 4, "bVI", {68, 72, 75}},           // Ab C Eb
      {"C", "minor", 4, "bVII", {70, 74, 77}},          // Bb D F
      {"C", "minor", 4, "bIII", {63, 67, 70}},          // Eb G Bb
      {"E", "minor", 3, "bVII", {62, 66, 69}},          // D F# A
      {"E", "minor", 3, "bVI", {60, 64, 67}},           // C E G
      {"E", "minor", 3, "bIII", {55, 59, 62}},          // G B D
      {"D", "dorian", 3, "bVII", {60, 64, 67}},         // C E G
      {"D", "dorian", 3, "bIII", {53, 57, 60}},         // F A C
      {"D", "dorian", 3, "IV", {55, 59, 62}},           // G B D, dorian's own major IV
      {"G", "mixolydian", 3, "bVII", {65, 69, 72}},     // F A C
      {"G", "mixolydian", 3, "bVI", {63, 67, 70}},      // Eb G Bb
      {"G", "mixolydian", 3, "bIII", {58, 62, 65}},     // Bb D F
      {"C", "major", 4, "bVII", {70, 74, 77}},          // Bb D F
      {"C", "major", 4, "#IV", {66, 70, 73}},           // F# A# C#
  };
  for (const auto& r : rows) {
    auto got = RomanToChord(r.numeral, r.root, r.scale, r.octave);
    ASSERT_TRUE(got.ok()) << r.root << " " << r.scale << " " << r.numeral << ": " << got.error().text();
    EXPECT_EQ(*got, r.want) << r.root << " " << r.scale << " " << r.numeral;
  }
  auto prog = ParseChordProgression("i-bVI-bVII-i", "A", "minor", 3);
  ASSERT_TRUE(prog.ok());
  EXPECT_EQ(*prog, (std::vector<std::vector<int>>{{57, 60, 64}, {65, 69, 72}, {67, 71, 74}, {57, 60, 64}}));
}

TEST(RomanToChord, QualityFollowsCaseNotScale) {
  // V in a minor key stays a major chord; i stays minor.
  EXPECT_EQ(*RomanToChord("V", "A", "minor", 3), (std::vector<int>{64, 68, 71}));
  EXPECT_EQ(*RomanToChord("i", "A", "minor", 3), (std::vector<int>{57, 60, 64}));
}

TEST(RomanToChord, DropsNotesAbove127) { EXPECT_EQ(*RomanToChord("I", "G", "major", 9), (std::vector<int>{127})); }

// Numerals as lessons and teachers write them, in C major and A minor.
TEST(RomanToChord, TeachersSpellings) {
  struct Row {
    const char* root;
    const char* scale;
    const char* numeral;
    std::vector<int> want;  // by name in the comment
  } rows[] = {
      {"C", "major", "ii7", {62, 65, 69, 72}},                  // Dm7
      {"C", "major", "vi7", {69, 72, 76, 79}},                  // Am7
      {"C", "major", "V7", {67, 71, 74, 77}},                   // G7
      {"C", "major", "Imaj7", {60, 64, 67, 71}},                // Cmaj7
      {"C", "major", "IM7", {60, 64, 67, 71}},                  // Cmaj7
      {"C", "major", "vii", {71, 74, 77}},                      // Bdim: the key's own triad is diminished
      {"C", "major", "vii7", {71, 74, 77, 81}},                 // Bm7b5: the key's own seventh chord
      {"C", "major", "vii\u00b0", {71, 74, 77}},                // Bdim
      {"C", "major", "viio", {71, 74, 77}},                     // Bdim
      {"C", "major", "vii\u00b07", {71, 74, 77, 80}},           // Bdim7
      {"C", "major", "viio7", {71, 74, 77, 80}},                // Bdim7
      {"C", "major", "vii\u00f87", {71, 74, 77, 81}},           // Bm7b5
      {"C", "major", "viim7b5", {71, 74, 77, 81}},              // Bm7b5
      {"C", "major", "ii\u00f87", {62, 65, 68, 72}},            // Dm7b5
      {"C", "major", "VII", {71, 75, 78}},                      // B: upper case asks for major
      {"C", "major", "iv", {65, 68, 72}},                       // Fm, borrowed by its case
      {"C", "major", "III+", {64, 68, 72}},                     // E+
      {"C", "major", "iii", {64, 67, 71}},                      // Em
      {"A", "minor", "ii", {71, 74, 77}},                       // Bdim
      {"A", "minor", "ii7", {71, 74, 77, 81}},                  // Bm7b5
      {"A", "minor", "ii\u00b0", {71, 74, 77}},                 // Bdim
      {"A", "minor", "ii\u00f87", {71, 74, 77, 81}},            // Bm7b5
      {"A", "minor", "i", {69, 72, 76}},                        // Am
      {"A", "minor", "V", {76, 80, 83}},                        // E
      {"A", "minor", "imaj7", {69, 72, 76, 80}},                // AmMaj7
      {"A", "minor", "iv7", {74, 77, 81, 84}},                  // Dm7
      {"A", "harmonic_minor", "vii", {80, 83, 86}},             // G#dim
      {"A", "harmonic_minor", "vii\u00b07", {80, 83, 86, 89}},  // G#dim7
      {"A", "harmonic_minor", "vii7", {80, 83, 86, 89}},        // G#dim7, the key's own
      {"A", "harmonic_minor", "III+", {72, 76, 80}},            // C+
      {"D", "dorian", "vi", {71, 74, 77}},                      // Bdim
  };
  for (const auto& r : rows) {
    auto got = RomanToChord(r.numeral, r.root, r.scale, 4);
    ASSERT_TRUE(got.ok()) << r.root << " " << r.scale << " " << r.numeral << ": " << got.error().text();
    EXPECT_EQ(*got, r.want) << r.root << " " << r.scale << " " << r.numeral;
  }
}

// Five- and six-degree scales count numerals on the key's major or natural minor scale.
TEST(RomanToChord, ScalesWithoutSevenDegreesReadOnTheirKey) {
  struct Row {
    const char* scale;
    const char* read_on;
    const char* progression;
    std::vector<std::vector<int>> want;
  } rows[] = {
      {"blues", "natural_minor", "I-IV-V", {{60, 64, 67}, {65, 69, 72}, {67, 71, 74}}},
      {"pentatonic_minor", "natural_minor", "i-iv-v-VI", {{60, 63, 67}, {65, 68, 72}, {67, 70, 74}, {68, 72, 75}}},
      {"pentatonic_major", "major", "I-vi-ii-vii", {{60, 64, 67}, {69, 72, 76}, {62, 65, 69}, {71, 74, 77}}},
      {"whole_tone", "major", "IV", {{65, 69, 72}}},
      {"japanese", "natural_minor", "iii", {{63, 66, 70}}},
      {"chromatic", "natural_minor", "VI", {{68, 72, 75}}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(NumeralScaleOf(r.scale).read_on, r.read_on) << r.scale;
    auto got = ParseChordProgression(r.progression, "C", r.scale, 4);
    ASSERT_TRUE(got.ok()) << r.scale << ": " << got.error().text();
    EXPECT_EQ(*got, r.want) << r.scale;
  }
  EXPECT_EQ(NumeralScaleOf("dorian").read_on, "");
  EXPECT_EQ(NumeralScaleOf("nope").degrees, nullptr);
}

TEST(RomanToChord, Errors) {
  struct Row {
    const char* numeral;
    const char* scale;
    const char* want;
  } rows[] = {
      {"bVIII", "major", "unknown roman numeral \"VIII\""},
      {"b", "major", "unknown roman numeral \"b\""},
      {"#", "major", "unknown roman numeral \"#\""},
      {"bbVII", "major", "unknown roman numeral \"bbVII\""},
      {"VIII", "major", "unknown roman numeral \"VIII\""},
      {"7", "major", "unknown roman numeral \"7\""},
      {"", "major", "unknown roman numeral \"\""},
      {"Iv", "major", "unknown roman numeral \"Iv\""},
      {"V/V", "major", "cannot read \"/V\" after \"V\""},
      {"ii9", "major", "cannot read \"9\" after \"ii\""},
      {"bVII/ii", "major", "cannot read \"/ii\" after \"bVII\""},
      {"Imaj9", "major", "cannot read \"maj9\" after \"I\""},
      {"IV", "nope", "unknown scale: nope"},
  };
  for (const auto& r : rows) {
    auto got = RomanToChord(r.numeral, "C", r.scale, 4);
    ASSERT_FALSE(got.ok()) << r.numeral;
    EXPECT_EQ(got.error().text(), r.want) << r.numeral;
  }
}

TEST(ParseChordProgression, SplitsAtDashesAndBlanks) {
  const std::vector<std::vector<int>> four = {{60, 64, 67}, {67, 71, 74}, {69, 72, 76}, {65, 69, 72}};
  struct Row {
    const char* text;
    std::vector<std::vector<int>> want;
  } rows[] = {
      {"I-V-vi-IV", four}, {"I - V - vi - IV", four},  {"I V vi IV", four}, {"  I\tV\nvi--IV- ", four}, {"", {}},
      {" - - ", {}},       {"V7", {{67, 71, 74, 77}}},
  };
  for (const auto& r : rows) {
    auto got = ParseChordProgression(r.text, "C", "major", 4);
    ASSERT_TRUE(got.ok()) << r.text << ": " << got.error().text();
    EXPECT_EQ(*got, r.want) << r.text;
  }
}

TEST(ParseChordProgression, FirstBadPieceNamed) {
  struct Row {
    const char* text;
    const char* root;
    const char* scale;
    const char* want;
  } rows[] = {
      {"I-bVIII-IV", "C", "major", "chord \"bVIII\": unknown roman numeral \"VIII\""},
      {"I-X-Y", "C", "major", "chord \"X\": unknown roman numeral \"X\""},
      {"I-V/V-V", "C", "major", "chord \"V/V\": cannot read \"/V\" after \"V\""},
      {"I-V", "C", "nope", "unknown scale: nope"},
      {"I-V", "H", "major", "unknown note name: H"},
      {"", "F#4", "major", "unknown note name: F#4"},
      {"I-V\"", "C", "major", "chord \"V\\\"\": cannot read \"\\\"\" after \"V\""},
  };
  for (const auto& r : rows) {
    auto got = ParseChordProgression(r.text, r.root, r.scale, 4);
    ASSERT_FALSE(got.ok()) << r.text;
    EXPECT_EQ(got.error().text(), r.want);
  }
}

TEST(ParseChordProgression, RefusesTooManyChords) {
  std::string text;
  for (size_t i = 0; i < kMaxProgressionChords; ++i) text += "I-";
  EXPECT_TRUE(ParseChordProgression(text, "C", "major", 4).ok());
  text += "V";
  auto got = ParseChordProgression(text, "C", "major", 4);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "progression has more than 1024 chords");
}

TEST(EuclideanRhythm, Golden) {
  struct Row {
    int64_t hits, steps, rotation;
    const char* want;
  } rows[] = {
      {3, 8, 0, "x..x..x."},
      {5, 8, 0, "x.xx.xx."},
      {4, 16, 0, "x...x...x...x..."},
      {7, 12, 0, "x.xx.x.xx.x."},
      {5, 13, 0, "x..x.x..x.x.."},
      {3, 8, 1, "..x..x.x"},
      {3, 8, -1, ".x..x..x"},
      {3, 8, 8, "x..x..x."},
      {3, 8, -17, ".x..x..x"},
      {3, 8, kMin, "x..x..x."},
      {5, 4, 0, "xxxx"},
      {0, 4, 0, "...."},
      {-3, 4, 0, "...."},
      {1, 1, 0, "x"},
      {0, 0, 0, ""},
      {3, -5, 0, ""},
      {3, kMin, 0, ""},
      {kMax, 2, 0, "xx"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Pattern(EuclideanRhythm(r.hits, r.steps, r.rotation)), r.want)
        << r.hits << "," << r.steps << " rot " << r.rotation;
  }
}

TEST(EuclideanRhythm, HitCountAndSizeLimit) {
  for (int64_t steps = 1; steps <= 64; ++steps) {
    for (int64_t hits = 0; hits <= steps; ++hits) {
      auto r = EuclideanRhythm(hits, steps, 0);
      ASSERT_EQ(static_cast<int64_t>(r.size()), steps);
      EXPECT_EQ(std::count(r.begin(), r.end(), true), hits) << hits << "/" << steps;
      if (hits > 0) {
        EXPECT_TRUE(r[0]) << hits << "/" << steps;
      }
    }
  }
  EXPECT_EQ(EuclideanRhythm(3, kMaxEuclideanSteps, 0).size(), static_cast<size_t>(kMaxEuclideanSteps));
  EXPECT_TRUE(EuclideanRhythm(3, kMaxEuclideanSteps + 1, 0).empty());
}

TEST(QuantizePitchToScale, Golden) {
  struct Row {
    int64_t pitch;
    const char* root;
    const char* scale;
    int64_t want;
  } rows[] = {
      {61, "C", "major", 60},  // tie between 0 and 2: the lower interval
      {66, "C", "major", 65},
      {70, "C", "major", 69},
      {64, "C", "major", 64},             // already in the scale
      {71, "C", "pentatonic_minor", 72},  // tie between 10 and 0 goes to 0, above
      {61, "C", "nope", 61},              // unknown scale: unchanged
      {500, "C", "nope", 500},
      {61, "H", "major", 60},  // unknown root counts as C
      {62, "D", "major", 62},
      {60, "D", "major", 59},  // C is not in D major; C# and B tie, B comes first
      // Range edges: the answer stays a scale tone inside 0-127.
      {127, "Ab", "pentatonic_minor", 126},  // nearest is 128, outside; 126 is the top tone
      {0, "D", "major", 1},                  // nearest is -1 (B), outside; C# is the lowest tone
      {127, "C", "major", 127},
      {0, "C", "major", 0},
      {200, "C", "major", 127},
      {200, "Db", "major", 126},
      {-50, "D", "major", 1},
      {kMax, "Db", "major", 126},
      {kMin, "D", "major", 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(QuantizePitchToScale(r.pitch, r.root, r.scale), r.want) << r.pitch << " " << r.root << " " << r.scale;
  }
}

TEST(QuantizePitchToScale, EveryResultIsAScaleToneInRange) {
  for (const auto& scale : Scales()) {
    for (const char* root : {"C", "Db", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"}) {
      int key = *PitchClassOf(root);
      for (int64_t p = -20; p <= 150; ++p) {
        int64_t q = QuantizePitchToScale(p, root, scale.name);
        ASSERT_GE(q, 0);
        ASSERT_LE(q, 127);
        int64_t pc = PositiveMod(q - key, 12);
        ASSERT_NE(std::find(scale.intervals.begin(), scale.intervals.end(), pc), scale.intervals.end())
            << p << " " << root << " " << scale.name << " -> " << q;
        if (p >= 6 && p <= 121) {
          EXPECT_LE(std::abs(q - p), 6) << p << " " << root << " " << scale.name;
        }
      }
    }
  }
}

TEST(RoundTo, HalvesAwayFromZero) {
  struct Row {
    double value;
    int places;
    double want;
  } rows[] = {
      {2.5, 0, 3},      {-2.5, 0, -3},       {1.0 / 3, 4, 0.3333}, {2.0 / 3, 4, 0.6667},
      {0.125, 2, 0.13}, {-0.00004, 4, -0.0}, {1e300, 4, 1e300},
  };
  for (const auto& r : rows) EXPECT_DOUBLE_EQ(RoundTo(r.value, r.places), r.want) << r.value;
}

TEST(IntervalArithmetic, FloorDivAndPositiveMod) {
  struct Row {
    int64_t n, d, div, mod;
  } rows[] = {
      {7, 7, 1, 0}, {-1, 7, -1, 6}, {-7, 7, -1, 0}, {-8, 7, -2, 6}, {13, 12, 1, 1}, {-13, 12, -2, 11}, {0, 5, 0, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FloorDiv(r.n, r.d), r.div) << r.n << "/" << r.d;
    EXPECT_EQ(PositiveMod(r.n, r.d), r.mod) << r.n << "%" << r.d;
  }
}

}  // namespace
}  // namespace theory_test
}  // namespace velarion::music
