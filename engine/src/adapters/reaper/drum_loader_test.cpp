// Drum kits on REAPER, checked at the wire: which lines the extension receives, in which
// order, and what lands on disk for it to load.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "adapters/reaper/adapter.h"
#include "adapters/reaper/test_fakes.h"
#include "support/child_process.h"

namespace velarion::adapters::reaper {
namespace drum_loader_test {
namespace {

namespace fs = std::filesystem;
using testing::AdapterFor;
using testing::FakeLinePeer;
using testing::LogCapture;
using testing::Raw;
using testing::Reply;
using velarion::testing::ChildProcess;
using velarion::testing::TempDir;

// Runs the adapter against a fake extension on a local port and compares the exact JSON lines it
// receives, along with the result or error text the adapter returns. The helpers at the top build
// the expected lines. The fixture owns the fake, a connected adapter, a temporary drum folder and
// a marker for the lines already checked. Each table row drains the new lines, so a row sees only
// its own traffic. The fake's sampler counter and scripted replies are shared between test and
// fake under one mutex. Bundled kits come first, then custom sample maps.
ContextPtr Bg() { return Context::Background(); }

// Carries no fx_index because the sampler does not exist yet; the reply to this line supplies the
// index the next three lines use. Keys are written in alphabetical order, since the tests compare
// whole lines as text.
std::string LoadDevice(int track) {
  return R"({"params":{"track_index":)" + std::to_string(track) +
         R"(,"uri":"ReaSamplOmatic5000"},"type":"load_device"})";
}
// The path is pasted in without JSON escaping, so expected paths must hold no quotes or
// backslashes.
std::string LoadSample(int track, int fx, const std::string& path) {
  return R"({"params":{"fx_index":)" + std::to_string(fx) + R"(,"path":")" + path + R"(","track_index":)" +
         std::to_string(track) + R"(},"type":"load_sample"})";
}
// The value is passed as text so that its digits are compared exactly. It is the MIDI note divided
// by 127: note 36 gives 36/127 = 0.28346456692913385.
std::string NoteRange(int track, int fx, int param, const std::string& value) {
  return R"({"params":{"device_index":)" + std::to_string(fx) + R"(,"param_index":)" + std::to_string(param) +
         R"(,"track_index":)" + std::to_string(track) + R"(,"value":)" + value + R"(},"type":"set_device_parameter"})";
}
// The four lines that put one sample on one note.
std::vector<std::string> SamplerLines(int track, int fx, const std::string& path, const std::string& value) {
  // The order matters: the sampler must exist before a sample can go into it. Parameter 3 is the
  // start of the note range and 4 its end; the same value in both narrows the sampler to a single
  // note.
  return {LoadDevice(track), LoadSample(track, fx, path), NoteRange(track, fx, 3, value),
          NoteRange(track, fx, 4, value)};
}
// An empty list of parts gives an empty vector, which is how the tables state that a row sends
// nothing at all.
std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A fake extension that numbers the samplers it creates (0, 1, ...) and can fail or
// answer oddly to one command.
class DrumLoaderTest : public ::testing::Test {
 protected:
  // Each command is answered from its "type" alone. Only load_device gets an fx_index, because
  // that is the one reply the loader has to read a value from.
  void SetUp() override {
    fake_ = std::make_unique<FakeLinePeer>([this](const std::string& line) {
      std::string type = Json::parse(line)["type"];
      std::lock_guard lock(mu_);
      // Overrides are looked up before the counter, so an overridden load_device leaves next_fx_
      // where it was.
      if (auto it = override_.find(type); it != override_.end()) return it->second;
      if (type == "load_device") return Reply(Json{{"status", "ok"}, {"fx_index", next_fx_++}}.dump());
      return Reply(R"({"status":"ok"})");
    });
    adapter_ = AdapterFor(fake_->port(), logs_, folder());
    ASSERT_TRUE(adapter_->Connect(Bg()).ok());
    // Connecting makes the adapter send one line of its own. Waiting for it and starting seen_ at
    // 1 keeps that line out of the first NewLines of every test.
    ASSERT_TRUE(fake_->WaitForLines(1));
    seen_ = 1;
  }

  std::string folder() const { return dir_.path() + "/drums"; }

  // The action stays in force for every later command of that type until it is replaced or
  // override_ is cleared.
  void Override(const std::string& type, FakeLinePeer::Action action) {
    std::lock_guard lock(mu_);
    override_[type] = std::move(action);
  }

  // Returns the lines received since the previous call and moves the marker past them. Calling it
  // has a side effect: a test that leaves lines undrained finds them again in its next comparison.
  std::vector<std::string> NewLines() {
    auto all = fake_->Lines();
    std::vector<std::string> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  TempDir dir_;
  LogCapture logs_;
  std::unique_ptr<FakeLinePeer> fake_;
  std::unique_ptr<Adapter> adapter_;
  std::mutex mu_;
  // Index the next load_device reply reports. Tables that expect fixed indexes set it back to 0
  // before each row, under mu_.
  int next_fx_ = 0;
  std::map<std::string, FakeLinePeer::Action> override_;
  size_t seen_ = 0;
};

// Tries each PATH entry in turn: with "/a:/b" it checks /a/python3, then /b/python3, and returns
// the first one that may be executed. The fixed path is the fallback when PATH is unset or holds
// no match.
std::string FindPython() {
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      std::string candidate = p.substr(start, end == std::string::npos ? std::string::npos : end - start) + "/python3";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return "/usr/bin/python3";
}

// Reads WAV files with Python's own wave module, an implementation independent of ours,
// and reports their format and loudness over the first and last quarter.
std::vector<Json> InspectWithPython(const std::vector<std::string>& paths) {
  static const char* kScript = R"PY(
import array, json, sys, wave
out = []
for p in sys.argv[1:]:
    with wave.open(p, "rb") as w:
        n = w.getnframes()
        a = array.array("h")
        a.frombytes(w.readframes(n))
        if sys.byteorder == "big":
            a.byteswap()
        q = max(1, n // 4)
        rms = lambda x: (sum(v * v for v in x) / max(1, len(x))) ** 0.5
        out.append({"channels": w.getnchannels(), "width": w.getsampwidth(), "rate": w.getframerate(),
                    "comptype": w.getcomptype(), "frames": n, "peak": max((abs(v) for v in a), default=0),
                    "first": rms(a[:q]), "last": rms(a[-q:])})
print(json.dumps(out))
)PY";
  // With "-c" the script text takes the place of a file name, so the paths begin at sys.argv[1].
  std::vector<std::string> args = {"-c", kScript};
  args.insert(args.end(), paths.begin(), paths.end());
  ChildProcess py(FindPython(), args);
  auto status = py.Wait(std::chrono::seconds(30));
  EXPECT_EQ(status, 0) << "python3 failed: " << py.Stderr();
  // Parsing without exceptions turns bad output into a value that is not an array. The failure can
  // then show what Python printed, and the empty result stops the caller at its size check.
  auto parsed = Json::parse(py.Stdout(), nullptr, false);
  if (!parsed.is_array()) {
    ADD_FAILURE() << "python3 output: " << py.Stdout() << py.Stderr();
    return {};
  }
  return parsed.get<std::vector<Json>>();
}

// The unknown name sits in the middle to show that a skipped sound uses up no sampler: snare gets
// FX 1, not 2, and no line is sent for bogus. One skipped sound makes the status "partial" rather
// than an error.
TEST_F(DrumLoaderTest, LoadsKnownSoundsOneSamplerEachAndSkipsTheRest) {
  auto got = adapter_->LoadBundledDrumKit(Bg(), 2, {"kick", "bogus", "snare"}, "808");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(
      WriteJson(*got),
      R"({"loaded":[{"fx_index":0,"note":36,"sound":"kick"},{"fx_index":1,"note":38,"sound":"snare"}],)"
      R"j("message":"Loaded 2 of 3 drum sounds onto track 2; not loaded: bogus (unknown drum sound \"bogus\" in )j"
      R"j(kit \"808\" (available: [kick snare clap hihat hat_closed hat_open cowbell conga_hi conga_lo]))",)j"
      R"j("not_loaded":[{"reason":"unknown drum sound \"bogus\" in kit \"808\" (available: [kick snare clap )j"
      R"j(hihat hat_closed hat_open cowbell conga_hi conga_lo])","sound":"bogus"}],"status":"partial"})j");
  const std::string kick = folder() + "/808/kick.wav", snare = folder() + "/808/snare.wav";
  EXPECT_EQ(NewLines(),
            Concat({SamplerLines(2, 0, kick, "0.28346456692913385"), SamplerLines(2, 1, snare, "0.2992125984251969")}));
  // The skipped sound must be logged exactly once, besides being named in the result.
  EXPECT_EQ(logs_
                .Matching({"level=WARN", R"(msg="skip drum sound")", "component=reaper.adapter", "sound=bogus",
                           R"(err="unknown drum sound "bogus" in kit "808")"})
                .size(),
            1u)
      << ::testing::PrintToString(logs_.Lines());

  // What REAPER will read: real WAV files, mono 16-bit 44.1 kHz, loud at the start and
  // fading away, as drum hits do.
  auto info = InspectWithPython({kick, snare});
  ASSERT_EQ(info.size(), 2u);
  for (const Json& w : info) {
    EXPECT_EQ(w["channels"], 1) << w;
    EXPECT_EQ(w["width"], 2) << w;
    EXPECT_EQ(w["rate"], 44100) << w;
    EXPECT_EQ(w["comptype"], "NONE") << w;
    // 44100 / 25 is 1764 frames, or 40 ms of sound.
    EXPECT_GT(w["frames"].get<int>(), 44100 / 25) << w;
    // 16384 is half of 16-bit full scale, so a nearly silent file fails here.
    EXPECT_GT(w["peak"].get<int>(), 16384) << w;
    // The first quarter must be more than four times as loud, by RMS, as the last; a steady tone
    // or noise would give a ratio near 1.
    EXPECT_GT(w["first"].get<double>(), 4 * w["last"].get<double>()) << w;
  }
}

// Covers the choice of file and note: an empty kit name means 808, hihat plays the file and note
// of hat_closed, and clap shares note 38 with snare. Two sounds on one file or one note still get
// a sampler each.
TEST_F(DrumLoaderTest, PicksTheKitsFilesAndNotes) {
  const struct {
    std::string kit;
    std::vector<std::string> sounds;
    std::vector<std::pair<std::string, std::string>> samplers;  // file under the folder, note value
    std::string result;
  } cases[] = {
      {"",
       {"kick"},
       {{"808/kick.wav", "0.28346456692913385"}},
       R"({"loaded":[{"fx_index":0,"note":36,"sound":"kick"}],"message":"Loaded 1 drum sounds onto track 1","status":"ok"})"},
      {"lofi",
       {"hihat", "hat_closed"},
       {{"lofi/hat_closed.wav", "0.33070866141732286"}, {"lofi/hat_closed.wav", "0.33070866141732286"}},
       R"({"loaded":[{"fx_index":0,"note":42,"sound":"hihat"},{"fx_index":1,"note":42,"sound":"hat_closed"}],"message":"Loaded 2 drum sounds onto track 1","status":"ok"})"},
      {"808",
       {"clap", "snare"},
       {{"808/clap.wav", "0.2992125984251969"}, {"808/snare.wav", "0.2992125984251969"}},
       R"({"loaded":[{"fx_index":0,"note":38,"sound":"clap"},{"fx_index":1,"note":38,"sound":"snare"}],"message":"Loaded 2 drum sounds onto track 1","status":"ok"})"},
      {"boombap",
       {"tom_lo", "cowbell", "perc"},
       {{"boombap/tom_lo.wav", "0.3543307086614173"}, {"boombap/perc.wav", "0.5905511811023622"}},
       R"j({"loaded":[{"fx_index":0,"note":45,"sound":"tom_lo"},{"fx_index":1,"note":75,"sound":"perc"}],)j"
       R"j("message":"Loaded 2 of 3 drum sounds onto track 1; not loaded: cowbell (unknown drum sound \"cowbell\" )j"
       R"j(in kit \"boombap\" (available: [kick snare clap hihat hat_closed hat_open shaker perc tom_lo]))",)j"
       R"j("not_loaded":[{"reason":"unknown drum sound \"cowbell\" in kit \"boombap\" (available: [kick snare )j"
       R"j(clap hihat hat_closed hat_open shaker perc tom_lo])","sound":"cowbell"}],"status":"partial"})j"},
      // A kit that loaded nothing fails, naming every sound and why.
      {"jazz",
       {"kick", "snare"},
       {},
       R"j(no drum sounds loaded onto track 1: kick (unknown drum kit "jazz" (available: 808, lofi, boombap)), )j"
       R"j(snare (unknown drum kit "jazz" (available: 808, lofi, boombap)))j"},
      {"808", {}, {}, "no drum sounds to load onto track 1"},
  };
  for (const auto& c : cases) {
    {
      // Every row expects its samplers to be numbered from 0, so the count left by the row before
      // must go.
      std::lock_guard lock(mu_);
      next_fx_ = 0;
    }
    auto got = adapter_->LoadBundledDrumKit(Bg(), 1, c.sounds, c.kit);
    // One column holds either outcome, the JSON of a success or the text of an error, so a row
    // that succeeds where it should fail shows up as a text difference.
    EXPECT_EQ(got.ok() ? WriteJson(*got) : got.error().text(), c.result) << c.kit;
    std::vector<std::vector<std::string>> want;
    int fx = 0;
    // fx counts only the samplers expected, not the sounds asked for: in the boombap row cowbell
    // is skipped and perc, the third sound, is FX 1.
    for (const auto& [file, value] : c.samplers) want.push_back(SamplerLines(1, fx++, folder() + "/" + file, value));
    EXPECT_EQ(NewLines(), Concat(want)) << c.kit;
  }
}

// The index must come from the reply, never from counting. A fractional number is cut down, 3.7 to
// 3, while a missing index or one sent as a string ends the load.
TEST_F(DrumLoaderTest, UsesTheSamplerPositionTheExtensionReports) {
  const struct {
    std::string reply;
    int fx;  // -1: the load fails without a further command
  } cases[] = {
      {R"({"fx_index":0})", 0},
      {R"({"fx_index":3.7})", 3},
      // Without the place every later step would change FX 0, somebody else's plug-in.
      {R"({"status":"ok"})", -1},
      {R"({"fx_index":"2"})", -1},
  };
  for (const auto& c : cases) {
    Override("load_device", Reply(c.reply));
    auto got = adapter_->LoadBundledDrumKit(Bg(), 0, {"kick"}, "808");
    if (c.fx < 0) {
      ASSERT_FALSE(got.ok()) << c.reply;
      EXPECT_EQ(got.error().text(),
                "adding RS5K for kick: REAPER added a sampler but did not say where; nothing else was changed");
      // Only load_device went out; without an index there is no sampler the other three lines
      // could name.
      EXPECT_EQ(NewLines().size(), 1u) << c.reply;
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)["loaded"][0]["fx_index"], c.fx) << c.reply;
    EXPECT_EQ(NewLines(), SamplerLines(0, c.fx, folder() + "/808/kick.wav", "0.28346456692913385")) << c.reply;
  }
}

// A refused or unanswered step ends the whole load, unlike an unknown sound, which is skipped. The
// error must say which steps and sounds were not attempted, since what was already sent is not
// undone. The line count shows where it stopped: the third line is the range's start, so a failure
// there leaves its end unsent.
TEST_F(DrumLoaderTest, StopsAtTheFirstFailedSamplerStep) {
  const struct {
    std::string command;
    FakeLinePeer::Action action;
    std::string error;  // empty: the load goes on
    size_t lines;       // lines sent for the two sounds
  } cases[] = {
      {"load_device", Reply(R"({"status":"error","message":"track 9 not found"})"),
       "adding RS5K for kick: REAPER error: track 9 not found; its sample and note range not attempted; sounds not "
       "attempted: snare",
       1},
      {"load_sample", Reply(R"({"status":"error","message":"cannot read file"})"),
       "loading sample for kick into the sampler added before it (FX #): REAPER error: cannot read file; its note "
       "range not attempted; sounds not attempted: snare",
       2},
      // A sampler that plays on every note is not the kit asked for.
      {"set_device_parameter", Reply(R"({"status":"error","message":"no param"})"),
       "setting the note range of kick (its sample was loaded before it): REAPER error: no param; the range's end not "
       "attempted; sounds not attempted: snare",
       3},
      {"load_device", Raw("", true),
       "adding RS5K for kick: outcome of \"load_device\" unknown: connection closed; check the DAW before repeating "
       "it; its sample and note range not attempted; sounds not attempted: snare",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.error);
    // After a row that closes the connection the adapter has to connect again. The line sent on
    // connecting is drained here so that it does not add to the row's count.
    if (!adapter_->IsConnected(Bg()).value()) {
      ASSERT_TRUE(adapter_->Connect(Bg()).ok());
      NewLines();
    }
    Override(c.command, c.action);
    auto got = adapter_->LoadBundledDrumKit(Bg(), 9, {"kick", "snare"}, "808");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ((*got)["loaded"].size(), 2u);
    } else {
      ASSERT_FALSE(got.ok());
      // The sampler's place is the one the stand-in gave, whatever it is by now.
      EXPECT_EQ(std::regex_replace(got.error().text(), std::regex(R"(\(FX \d+\))"), "(FX #)"), c.error);
    }
    EXPECT_EQ(NewLines().size(), c.lines);
    std::lock_guard lock(mu_);
    // Clearing keeps one row's failure out of the next: a load_device error left in place would
    // stop the load_sample row after one line instead of two.
    override_.clear();
  }
}

// Without a folder argument the adapter unpacks under HOME, so the test points HOME at a temporary
// folder while a second adapter connects and loads.
TEST_F(DrumLoaderTest, ExtractsIntoAPrivateFolderUnderHome) {
  TempDir home;
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ASSERT_TRUE(adapter_->Disconnect(Bg()).ok());  // the fake serves one client at a time
  LogCapture logs;
  auto adapter = AdapterFor(fake_->port(), logs);  // no folder given: the user's own
  Status connected = adapter->Connect(Bg());
  // A failed connection is carried into got instead of being asserted at once, because an ASSERT
  // returns from the test and would skip putting HOME back.
  auto got = connected.ok() ? adapter->LoadBundledDrumKit(Bg(), 0, {"kick"}, "lofi") : Result<Json>(connected.error());
  if (old) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(got.ok()) << got.error().text();
  const std::string drums = home.path() + "/.velarion/drums";
  auto lines = fake_->Lines();
  EXPECT_EQ(lines.back(), NoteRange(0, 0, 4, "0.28346456692913385"));
  // The load's four lines are the last ones received: load_device, load_sample, then the two range
  // ends. Third from the end is therefore load_sample.
  EXPECT_EQ(lines[lines.size() - 3], LoadSample(0, 0, drums + "/lofi/kick.wav"));
  struct stat st {};
  ASSERT_EQ(::stat(drums.c_str(), &st), 0);
  // The mask drops the file-type bits; 0700 leaves access to the owner alone, here and on the
  // kit's own folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((drums + "/lofi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(drums + "/lofi/kick.wav"));
}

// Each sample must be named, exist, be a regular file and carry an audio extension. Sounds load in
// name order, the order of JSON object keys, so fx comes before kick whatever the order in the
// table.
TEST_F(DrumLoaderTest, LoadsOnlyCustomSamplesThatAreAudioFiles) {
  const std::string d = dir_.path();
  fs::create_directories(d + "/folder.wav");
  // Four bytes of text are enough, since the loader goes by the file's name and kind and not by
  // its contents. FX.WAV shows that the extension's case does not matter.
  for (const char* name : {"k.wav", "FX.WAV", "notes.txt", "zap.flac"}) std::ofstream(d + "/" + name) << "RIFF";
  // A link counts as the file it leads to, while its own name supplies the extension.
  fs::create_symlink(d + "/k.wav", d + "/linked.aiff");

  // A sound without a General MIDI note gets 60 plus the number of samples loaded before it. fx
  // loads first and gets 60; zap follows kick and snare and gets 62. Skipped names do not count:
  // bad, dir and empty sort before fx, which still gets 60.
  const struct {
    const char* label;
    Json samples;
    std::vector<std::vector<std::string>> sent;  // sound's sampler lines, in load order
    std::string result;
  } cases[] = {
      {"valid and invalid",
       {{"kick", d + "/k.wav"},
        {"fx", d + "/FX.WAV"},
        {"bad", 5},
        {"empty", ""},
        {"missing", d + "/nope.wav"},
        {"dir", d + "/folder.wav"},
        {"text", d + "/notes.txt"}},
       {SamplerLines(3, 0, d + "/FX.WAV", "0.47244094488188976"),
        SamplerLines(3, 1, d + "/k.wav", "0.28346456692913385")},
       R"({"loaded":[{"fx_index":0,"note":60,"path":")" + d +
           R"(/FX.WAV","sound":"fx"},{"fx_index":1,"note":36,"path":")" + d +
           R"j(/k.wav","sound":"kick"}],"message":"Loaded 2 of 7 custom drum samples onto track 3; not loaded: bad )j"
           R"j((no sample file named), dir (sample file \")j" +
           d +
           R"j(/folder.wav\" is not a regular file), empty )j"
           R"j((no sample file named), missing (sample file \")j" +
           d +
           R"j(/nope.wav\": No such file or directory), )j"
           R"j(text (sample file \")j" +
           d +
           R"j(/notes.txt\" is not an audio file (.wav, .aif, .aiff, .flac, .mp3, .ogg, )j"
           R"j(.opus, .wv))","not_loaded":[{"reason":"no sample file named","sound":"bad"},{"reason":"sample file \")j" +
           d +
           R"j(/folder.wav\" is not a regular file","sound":"dir"},{"reason":"no sample file named","sound":)j"
           R"j("empty"},{"reason":"sample file \")j" +
           d +
           R"j(/nope.wav\": No such file or directory","sound":)j"
           R"j("missing"},{"reason":"sample file \")j" +
           d +
           R"j(/notes.txt\" is not an audio file (.wav, .aif, .aiff, )j"
           R"j(.flac, .mp3, .ogg, .opus, .wv)","sound":"text"}],"status":"partial"})j"},
      {"unknown name after a known one",
       {{"kick", d + "/k.wav"}, {"zap", d + "/zap.flac"}, {"snare", d + "/linked.aiff"}},
       {SamplerLines(3, 0, d + "/k.wav", "0.28346456692913385"),
        SamplerLines(3, 1, d + "/linked.aiff", "0.2992125984251969"),
        SamplerLines(3, 2, d + "/zap.flac", "0.4881889763779528")},
       R"({"loaded":[{"fx_index":0,"note":36,"path":")" + d +
           R"(/k.wav","sound":"kick"},{"fx_index":1,"note":38,"path":")" + d +
           R"(/linked.aiff","sound":"snare"},{"fx_index":2,"note":62,"path":")" + d +
           R"(/zap.flac","sound":"zap"}],"message":"Loaded 3 custom drum samples onto track 3","status":"ok"})"},
      {"nothing usable",
       {{"kick", d + "/notes.txt"}},
       {},
       R"j(no custom drum samples loaded onto track 3: kick (sample file ")j" + d +
           R"j(/notes.txt" is not an audio file (.wav, .aif, .aiff, .flac, .mp3, .ogg, .opus, .wv)))j"},
      {"not a map", Json::array({d + "/k.wav"}), {}, "no custom drum samples to load onto track 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::lock_guard lock(mu_);
      next_fx_ = 0;
    }
    auto got = adapter_->LoadCustomDrumKit(Bg(), 3, c.samples);
    EXPECT_EQ(got.ok() ? WriteJson(*got) : got.error().text(), c.result);
    EXPECT_EQ(NewLines(), Concat(c.sent));
  }
  // The log collects over all rows, and each of these names occurs in just one row, so a count of
  // 1 means one warning per skipped file.
  for (const char* skipped : {"sound=missing", "sound=dir", "sound=text"}) {
    EXPECT_EQ(logs_.Matching({"level=WARN", R"(msg="skip drum sound")", skipped}).size(), 1u) << skipped;
  }
}

// Sounds without a General MIDI note take notes from 60 up: a map longer than the notes
// left to 127 is refused before anything is sent.
TEST_F(DrumLoaderTest, CustomKitsStopWhereTheNotesDo) {
  const std::string path = dir_.path() + "/k.wav";
  std::ofstream(path) << "RIFF";
  // Notes 60 to 127 are 127 - 60 + 1 = 68 places, so 68 is the last size that fits and 69 the
  // first that is refused.
  for (size_t count : {68u, 69u}) {
    Json kit = Json::object();
    // Every sound may point to the same file; only the names have to differ.
    for (size_t i = 0; i < count; ++i) kit["fx" + std::to_string(i)] = path;
    {
      std::lock_guard lock(mu_);
      next_fx_ = 0;
    }
    auto got = adapter_->LoadCustomDrumKit(Bg(), 0, kit);
    if (count == 69u) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(),
                "a custom drum kit holds at most 68 sounds (MIDI notes 60-127 for sounds without a General MIDI note), "
                "got 69; nothing was loaded");
      // The size is checked before the first command, so a refused kit leaves no samplers on the
      // track.
      EXPECT_TRUE(NewLines().empty());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    int highest = 0;
    // Names sort as text, fx10 before fx2, so the test takes the maximum and does not depend on
    // which sound got the last note.
    for (const Json& e : (*got)["loaded"]) highest = std::max(highest, e["note"].get<int>());
    EXPECT_EQ(highest, 127);
    (void)NewLines();
  }
}

// The file is checked under the name given, and the slashes change only in what is sent and
// reported. The converted path does not exist here, so a check made after the conversion would
// reject the sample.
TEST_F(DrumLoaderTest, CustomPathsReachReaperWithForwardSlashes) {
  // On this system a backslash is an ordinary file-name character, which lets the test
  // make a real file whose name carries Windows-style separators.
  const std::string name = dir_.path() + "/Samples\\Drums\\kick.wav";
  std::ofstream(name) << "RIFF";
  auto got = adapter_->LoadCustomDrumKit(Bg(), 0, {{"kick", name}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  const std::string sent = dir_.path() + "/Samples/Drums/kick.wav";
  EXPECT_EQ((*got)["loaded"][0]["path"], sent);
  EXPECT_EQ(NewLines(), SamplerLines(0, 0, sent, "0.28346456692913385"));

  // The failing step comes second, so the error must name the sampler already added. With a single
  // sound in the kit there is no list of sounds not attempted.
  Override("load_sample", Reply(R"({"status":"error","message":"bad file"})"));
  auto failed = adapter_->LoadCustomDrumKit(Bg(), 0, {{"kick", name}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(std::regex_replace(failed.error().text(), std::regex(R"(\(FX \d+\))"), "(FX #)"),
            "loading sample for kick into the sampler added before it (FX #): REAPER error: bad file; its note range "
            "not attempted");
}

}  // namespace
}  // namespace drum_loader_test
}  // namespace velarion::adapters::reaper
