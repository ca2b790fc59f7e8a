/*
 * Checks the drum tables, the compiled-in samples and their extraction to disk. The table tests
 * compare the lookups with expected values written out here and then with one another, so that a
 * listed sound leads to both a note and a file. The sample test parses each WAV header and
 * measures the audio itself. The extraction tests work in temporary folders and look at contents,
 * modes, replaced entries and error texts, including what must be left untouched after a refusal.
 */
#include "packs/drum_kits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace velarion::packs {
namespace {

namespace fs = std::filesystem;
using velarion::testing::TempDir;

// Binary mode keeps the bytes as they are for comparison with the embedded data. A file that
// cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Uses lstat, so a link would report its own mode and not its target's.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(GMNoteTable, MapsEverySoundNameExactly) {
  // The last four names are near misses: wrong case, a trailing space, an empty name and an
  // unknown one. They hold the lookup to exact matches.
  const std::map<std::string, std::optional<int>> cases = {
      {"kick", 36},           {"snare", 38},
      {"clap", 38},           {"hihat", 42},
      {"hat_closed", 42},     {"hat_open", 46},
      {"cowbell", 56},        {"conga_hi", 62},
      {"conga_lo", 64},       {"tom_hi", 50},
      {"tom_mid", 47},        {"tom_lo", 45},
      {"crash", 49},          {"ride", 51},
      {"rimshot", 37},        {"rim", 37},
      {"perc", 75},           {"shaker", 70},
      {"Kick", std::nullopt}, {"kick ", std::nullopt},
      {"", std::nullopt},     {"bogus", std::nullopt},
  };
  for (const auto& [sound, note] : cases) EXPECT_EQ(GMNote(sound), note) << sound;
  // There are 18 names with a note above, so a row added to the table without a case here fails
  // the test.
  EXPECT_EQ(GMNoteTable().size(), 18u);
}

TEST(KitTable, MapsSoundsToSampleFiles) {
  const std::optional<std::string> none;
  struct Row {
    const char* sound;
    std::optional<std::string> k808, lofi, boombap;
  };
  // The last two rows are absent from the kits for different reasons: "vinyl_noise" is an embedded
  // file that no sound leads to, while "rimshot" has a note but no sample.
  const std::vector<Row> rows = {
      {"kick", "kick.wav", "kick.wav", "kick.wav"},
      {"snare", "snare.wav", "snare.wav", "snare.wav"},
      {"clap", "clap.wav", "clap.wav", "clap.wav"},
      {"hihat", "hat_closed.wav", "hat_closed.wav", "hat_closed.wav"},
      {"hat_closed", "hat_closed.wav", "hat_closed.wav", "hat_closed.wav"},
      {"hat_open", "hat_open.wav", "hat_open.wav", "hat_open.wav"},
      {"cowbell", "cowbell.wav", none, none},
      {"conga_hi", "conga_hi.wav", none, none},
      {"conga_lo", "conga_lo.wav", none, none},
      {"rim", none, "rim.wav", none},
      {"shaker", none, "shaker.wav", "shaker.wav"},
      {"perc", none, none, "perc.wav"},
      {"tom_lo", none, none, "tom_lo.wav"},
      {"vinyl_noise", none, none, none},
      {"rimshot", none, none, none},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(KitSampleFile("808", r.sound), r.k808) << r.sound;
    EXPECT_EQ(KitSampleFile("lofi", r.sound), r.lofi) << r.sound;
    EXPECT_EQ(KitSampleFile("boombap", r.sound), r.boombap) << r.sound;
  }
  EXPECT_EQ(KitNames(), (std::vector<std::string>{"808", "lofi", "boombap"}));
  // The rows above name 9, 8 and 9 sounds for the three kits, so equal counts also show that no
  // kit holds a sound missing from the rows.
  EXPECT_EQ(KitSounds("808")->size(), 9u);
  EXPECT_EQ(KitSounds("lofi")->size(), 8u);
  EXPECT_EQ(KitSounds("boombap")->size(), 9u);
  EXPECT_FALSE(KitSounds("LOFI"));
  EXPECT_FALSE(KitSampleFile("jazz", "kick"));
}

// Ties the three tables together. A sound that passes here cannot make ExtractDrumSampleFromKit
// fail for want of a note or an embedded file.
TEST(KitTable, EverySoundHasANoteAndAnEmbeddedFile) {
  for (const std::string& kit : KitNames()) {
    auto sounds = KitSounds(kit);
    ASSERT_TRUE(sounds) << kit;
    for (const std::string& sound : *sounds) {
      EXPECT_TRUE(GMNote(sound)) << kit << "/" << sound;
      EXPECT_TRUE(EmbeddedFile("drums/" + kit + "/" + *KitSampleFile(kit, sound))) << kit << "/" << sound;
    }
  }
}

// What a WAV reader needs from the canonical 44-byte header, read little-endian.
struct WavInfo {
  std::string riff, wave, fmt, data_tag;
  uint32_t riff_size = 0, fmt_size = 0, rate = 0, byte_rate = 0, data_size = 0;
  uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
  std::vector<int16_t> samples;
};

// Goes from the highest byte down, shifting the earlier ones up: the bytes 44 AC 00 00 (hex) give
// 0xAC44, which is 44100. The cast to uint8_t stops a byte above 127 from being sign-extended over
// the others. `n` is at most 4, and the caller makes sure that the bytes exist.
uint32_t LE(std::string_view b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

WavInfo ParseWav(std::string_view b) {
  WavInfo w;
  // Too short for a header: the fields stay empty or zero, and the checks on them fail without a
  // read past the end.
  if (b.size() < 44) return w;
  w.riff = std::string(b.substr(0, 4));
  w.riff_size = LE(b, 4, 4);
  w.wave = std::string(b.substr(8, 4));
  w.fmt = std::string(b.substr(12, 4));
  w.fmt_size = LE(b, 16, 4);
  w.format = static_cast<uint16_t>(LE(b, 20, 2));
  w.channels = static_cast<uint16_t>(LE(b, 22, 2));
  w.rate = LE(b, 24, 4);
  w.byte_rate = LE(b, 28, 4);
  w.block_align = static_cast<uint16_t>(LE(b, 32, 2));
  w.bits = static_cast<uint16_t>(LE(b, 34, 2));
  w.data_tag = std::string(b.substr(36, 4));
  w.data_size = LE(b, 40, 4);
  // Stops before a lone last byte, which cannot form a sample. The cast restores the sign, so
  // 0xFFFF becomes -1.
  for (size_t at = 44; at + 1 < b.size(); at += 2) w.samples.push_back(static_cast<int16_t>(LE(b, at, 2)));
  return w;
}

// Root mean square over the half-open range [from, to). An empty range divides 0 by 1 and gives 0.
double Rms(const std::vector<int16_t>& s, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(std::max<size_t>(1, to - from)));
}

TEST(EmbeddedTree, HoldsTheTwentyFourSamplesAsShortMonoHits) {
  const std::map<std::string, size_t> sizes = {
      {"drums/808/clap.wav", 116932},         {"drums/808/conga_hi.wav", 25494},
      {"drums/808/conga_lo.wav", 47664},      {"drums/808/cowbell.wav", 109124},
      {"drums/808/hat_closed.wav", 11852},    {"drums/808/hat_open.wav", 60286},
      {"drums/808/kick.wav", 102266},         {"drums/808/snare.wav", 14450},
      {"drums/lofi/clap.wav", 15052},         {"drums/lofi/hat_closed.wav", 19994},
      {"drums/lofi/hat_open.wav", 50998},     {"drums/lofi/kick.wav", 26662},
      {"drums/lofi/rim.wav", 18124},          {"drums/lofi/shaker.wav", 160958},
      {"drums/lofi/snare.wav", 48704},        {"drums/lofi/vinyl_noise.wav", 441078},
      {"drums/boombap/clap.wav", 8578},       {"drums/boombap/hat_closed.wav", 3994},
      {"drums/boombap/hat_open.wav", 125578}, {"drums/boombap/kick.wav", 31424},
      {"drums/boombap/perc.wav", 35358},      {"drums/boombap/shaker.wav", 38394},
      {"drums/boombap/snare.wav", 86890},     {"drums/boombap/tom_lo.wav", 120972},
  };
  auto paths = EmbeddedPaths();
  // Starts from the expected paths and strikes out those found, so what remains is missing.
  // Together with the equal count below, this also rules out extra files. The message reads
  // missing.begin() only on failure, when there is an entry to read.
  std::map<std::string, size_t> missing = sizes;
  for (const auto& p : paths) missing.erase(p);
  EXPECT_TRUE(missing.empty()) << missing.size() << " files missing from the tree, e.g. " << missing.begin()->first;
  EXPECT_EQ(paths.size(), sizes.size());

  for (const auto& [path, size] : sizes) {
    auto data = EmbeddedFile(path);
    ASSERT_TRUE(data) << path;
    EXPECT_EQ(data->size(), size) << path;
    WavInfo w = ParseWav(*data);
    EXPECT_EQ(w.riff, "RIFF") << path;
    // The RIFF size leaves out the 8 bytes of its own tag and size field, and the data size leaves
    // out the 44-byte header. For the 808 kick of 102266 bytes they are 102258 and 102222.
    EXPECT_EQ(w.riff_size, size - 8) << path;
    EXPECT_EQ(w.wave, "WAVE") << path;
    EXPECT_EQ(w.fmt, "fmt ") << path;
    EXPECT_EQ(w.fmt_size, 16u) << path;
    EXPECT_EQ(w.format, 1) << path << ": PCM";
    EXPECT_EQ(w.channels, 1) << path;
    EXPECT_EQ(w.rate, 44100u) << path;
    // 44100 samples a second, one channel and 2 bytes a sample make 88200.
    EXPECT_EQ(w.byte_rate, 88200u) << path;
    EXPECT_EQ(w.block_align, 2) << path;
    EXPECT_EQ(w.bits, 16) << path;
    EXPECT_EQ(w.data_tag, "data") << path;
    EXPECT_EQ(w.data_size, size - 44) << path;

    const std::vector<int16_t>& s = w.samples;
    ASSERT_FALSE(s.empty()) << path;
    double seconds = static_cast<double>(s.size()) / 44100;
    int peak = 0;
    // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
    for (int16_t v : s) peak = std::max(peak, std::abs(static_cast<int>(v)));
    // The bed has 220517 samples, about 5.0 seconds, so it would break the length limit for hits
    // below. It gets its own checks and skips the rest.
    if (path == "drums/lofi/vinyl_noise.wav") {
      EXPECT_NEAR(seconds, 5.0, 0.01);
      EXPECT_GT(peak, 1000) << "a bed, but audible";
      continue;
    }
    // The limits sit close around the real lengths: the shortest hit, the boombap closed hat, has
    // 1975 samples (0.045 s), and the longest, the lofi shaker, has 80457 (1.82 s).
    EXPECT_GE(seconds, 0.04) << path;
    EXPECT_LE(seconds, 1.85) << path;
    EXPECT_GT(peak, 16384) << path << ": a hit near full scale";
    size_t q = s.size() / 4;
    // The first quarter must be more than four times as loud as the last, a drop of about 12 dB.
    EXPECT_GT(Rms(s, 0, q), 4 * Rms(s, s.size() - q, s.size())) << path << ": a hit decays";
    EXPECT_LT(std::abs(static_cast<int>(s.back())), 64) << path << ": ends in silence, no click";
  }
}

// The lofi cases show that the kit's own table decides: "cowbell" has a note and an 808 sample,
// and "vinyl_noise" is an embedded file, yet both are refused.
TEST(ExtractDrumSample, RefusesUnknownKitsAndSounds) {
  TempDir dir;
  const struct {
    std::string kit, sound, error;
  } cases[] = {
      {"jazz", "kick", R"(unknown drum kit "jazz" (available: 808, lofi, boombap))"},
      {"", "kick", R"(unknown drum kit "" (available: 808, lofi, boombap))"},
      {"808", "bogus",
       R"(unknown drum sound "bogus" in kit "808" (available: [kick snare clap hihat hat_closed hat_open cowbell conga_hi conga_lo]))"},
      {"lofi", "cowbell",
       R"(unknown drum sound "cowbell" in kit "lofi" (available: [kick snare clap hihat hat_closed hat_open rim shaker]))"},
      {"lofi", "vinyl_noise",
       R"(unknown drum sound "vinyl_noise" in kit "lofi" (available: [kick snare clap hihat hat_closed hat_open rim shaker]))"},
  };
  for (const auto& c : cases) {
    auto got = ExtractDrumSampleFromKit(c.kit, c.sound, dir.path() + "/drums");
    ASSERT_FALSE(got.ok()) << c.kit << "/" << c.sound;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // Holds because the kit and sound are looked up before a folder is made.
  EXPECT_FALSE(fs::exists(dir.path() + "/drums")) << "nothing is written for a refused sound";
}

TEST(ExtractDrumSample, WritesTheEmbeddedBytesIntoAPrivateFolder) {
  TempDir dir;
  // Neither "home" nor ".velarion" exists yet, so the first extraction has to create the whole
  // chain.
  const std::string dest = dir.path() + "/home/.velarion/drums";
  const struct {
    std::string kit, sound, file;
    int note;
  } cases[] = {
      {"808", "kick", "kick.wav", 36},
      {"808", "hihat", "hat_closed.wav", 42},
      {"808", "hat_closed", "hat_closed.wav", 42},
      {"808", "clap", "clap.wav", 38},
      {"lofi", "rim", "rim.wav", 37},
      {"boombap", "tom_lo", "tom_lo.wav", 45},
  };
  // "hihat" and "hat_closed" share a file, so the second of them also writes over a sample that is
  // already there.
  for (const auto& c : cases) {
    auto got = ExtractDrumSampleFromKit(c.kit, c.sound, dest);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->path, dest + "/" + c.kit + "/" + c.file);
    EXPECT_EQ(got->note, c.note);
    EXPECT_EQ(ReadAll(got->path), *EmbeddedFile("drums/" + c.kit + "/" + c.file)) << got->path;
    EXPECT_EQ(ModeOf(got->path), 0644u);
    EXPECT_EQ(ModeOf(dest + "/" + c.kit), 0700u);
  }
  EXPECT_EQ(ModeOf(dest), 0700u);
  EXPECT_EQ(ModeOf(dir.path() + "/home/.velarion"), 0700u) << "missing parents are created private too";
  // The cases above extract from each of the three kits, so these folders exist;
  // directory_iterator would throw on a missing one.
  for (const auto& kit : {"808", "lofi", "boombap"}) {
    for (const auto& entry : fs::directory_iterator(dest + "/" + kit)) {
      EXPECT_EQ(entry.path().filename().string().find(".incoming-"), std::string::npos)
          << "temporary file left behind: " << entry.path();
    }
  }
}

TEST(ExtractDrumSample, TightensAnExistingFolderAndReplacesWhatIsThere) {
  TempDir dir;
  const std::string dest = dir.path() + "/drums";
  fs::create_directories(dest + "/808");
  // Set by chmod because the modes given at creation depend on the umask. Both folders start open
  // to others, so the final 0700 checks prove a change.
  ASSERT_EQ(::chmod(dest.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dest + "/808").c_str(), 0777), 0);
  // A stale copy and a link planted at a sample's name: both are replaced, never written
  // through.
  { std::ofstream(dest + "/808/snare.wav") << "stale"; }
  const std::string victim = dir.path() + "/victim.txt";
  { std::ofstream(victim) << "keep me"; }
  fs::create_symlink(victim, dest + "/808/kick.wav");

  for (const auto& sound : {"kick", "snare"}) {
    auto got = ExtractDrumSampleFromKit("808", sound, dest);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // symlink_status looks at the entry itself. A plain status would follow a link left in place
    // and report the regular file behind it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(got->path))) << got->path;
    EXPECT_EQ(ReadAll(got->path), *EmbeddedFile(std::string("drums/808/") + sound + ".wav"));
  }
  // Writing through the planted link would have put the kick's bytes into this file.
  EXPECT_EQ(ReadAll(victim), "keep me");
  EXPECT_EQ(ModeOf(dest), 0700u);
  EXPECT_EQ(ModeOf(dest + "/808"), 0700u);
}

TEST(ExtractDrumSample, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  { std::ofstream(dir.path() + "/plain") << "x"; }
  fs::create_directories(dir.path() + "/real");
  fs::create_symlink(dir.path() + "/real", dir.path() + "/link");
  // The cases fail at different steps. For "plain/drums" mkdir accepts the existing "plain" and
  // then fails below it. For "plain" and "link" mkdir finds an existing entry and the folder test
  // refuses it. The empty name is refused before a folder is tried.
  const struct {
    std::string dest, error_part;
  } cases[] = {
      {dir.path() + "/plain/drums", "mkdir " + dir.path() + "/plain/drums: Not a directory"},
      {dir.path() + "/plain", dir.path() + "/plain is not a folder"},
      {dir.path() + "/link", dir.path() + "/link is not a folder"},
      {"", "drum sample folder is empty"},
  };
  for (const auto& c : cases) {
    auto got = ExtractDrumSampleFromKit("808", "kick", c.dest);
    ASSERT_FALSE(got.ok()) << c.dest;
    EXPECT_EQ(got.error().text(), c.error_part) << c.dest;
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/real/808")) << "nothing written through a linked folder";
}

TEST(DefaultDrumSampleFolder, LivesUnderTheUsersVelarionFolder) {
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  auto got = DefaultDrumSampleFolder();
  // Put back before the assertions, since a failing ASSERT_TRUE returns from the test at once and
  // later tests would see the changed HOME.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "/home/someone/.velarion/drums");
}

}  // namespace
}  // namespace velarion::packs
