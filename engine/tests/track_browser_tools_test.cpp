// Track, instrument, drum-kit and browser tools driven through the built engine's
// WebSocket as the interface calls them: on Strudel in process, on REAPER against a
// stand-in extension, and on Ableton Live against a stand-in Remote Script, with and
// without a local copy of Live's browser database. Every engine started with "-daw
// ableton" binds 127.0.0.1:9884 for the VST bridge, so those tests hold the fixed ports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adapters/ableton/fake_vst_device.h"
#include "browserdb/test_fixture.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Action = FakeLinePeer::Action;
using adapters::ableton::testing::FakeVstDevice;

Action Reply(const json& line) {
  Action a;
  a.replies = {line.dump()};
  return a;
}

// One client per call keeps clear of the per-client pause between tool calls.
json Call(int port, const std::string& tool, const json& args) {
  WsClient client(port);
  client.SendJson({{"type", "tool_call"}, {"tool", tool}, {"arguments", args}});
  // Messages of other types that arrive first are skipped. An error message that is not a
  // tool_result therefore ends as a failure after 20 s, not as a result.
  auto reply = client.ReadType("tool_result", 20s);
  EXPECT_TRUE(reply) << tool;
  // The check above cannot be an ASSERT, which only works in functions returning void. The null
  // value returned instead gives null for each key looked up, so the caller's comparisons fail
  // too.
  return reply ? (*reply)["result"] : json();
}

// Takes the arguments by value and adds the port, so callers name only what differs between
// engines. If the engine never reports ready, the failure is recorded with its stderr and the
// process is still returned.
std::unique_ptr<ChildProcess> StartEngine(std::vector<std::string> args, int ws_port,
                                          std::map<std::string, std::string> env) {
  args.insert(args.end(), {"-port", std::to_string(ws_port)});
  auto engine = std::make_unique<ChildProcess>(VELARION_GO_BINARY, args, std::move(env));
  EXPECT_TRUE(engine->WaitForStderr("Velarion server ready", 20s)) << engine->Stderr();
  return engine;
}

// The lines a stand-in received of one command type, in order.
std::vector<std::string> LinesOfType(const FakeLinePeer& peer, const std::string& type) {
  std::vector<std::string> out;
  for (const std::string& line : peer.Lines()) {
    // With exceptions turned off, a line that is not JSON parses to a discarded value; that is no
    // object, so the line is skipped.
    auto parsed = json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("type", "") == type) out.push_back(line);
  }
  return out;
}

// The lines a stand-in received apart from the session reads it answers on its own.
std::vector<std::string> CommandLines(const FakeLinePeer& peer) {
  std::vector<std::string> out;
  for (const std::string& line : peer.Lines()) {
    auto parsed = json::parse(line, nullptr, false);
    // A JSON object without a type is kept, so an unexpected line shows up in the comparison.
    if (parsed.is_object() && parsed.value("type", "") != "get_session_info") out.push_back(line);
  }
  return out;
}

std::string Line(const std::string& type, const json& params) {
  return json{{"type", type}, {"params", params}}.dump();
}

// The %d is a plain marker that NotFound808 replaces, not a format for printf.
const char kNotFound808[] =
    "Created MIDI track \"808 Drums\" at index %d, but could not find drum kit \"808\" in browser. Try: '808', '606', "
    "'909', '707', 'Boom Bap', 'Techno', or 'House'.";

std::string NotFound808(int index) {
  std::string text = kNotFound808;
  text.replace(text.find("%d"), 2, std::to_string(index));
  return text;
}

// ---- Strudel ---------------------------------------------------------------------------

class TrackToolsOnStrudel : public ::testing::Test {
 protected:
  // Each test gets its own engine, so the session starts empty and the first track made has index
  // 0.
  void SetUp() override {
    port_ = FreePort();
    engine_ = StartEngine({"-daw", "strudel"}, port_, {{"HOME", home_.path()}});
  }
  json Run(const std::string& tool, const json& args = json::object()) { return Call(port_, tool, args); }

  // The home directory is declared before the engine and so outlives it on teardown.
  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(TrackToolsOnStrudel, AnEmptySessionListsNoTracks) {
  json result = Run("get_tracks");
  EXPECT_EQ(result["status"], "ok");
  // content is the text form of data, indented by two spaces; both are checked, as they are
  // separate fields of the result.
  EXPECT_EQ(result["content"], "{\n  \"count\": 0,\n  \"items\": []\n}");
  EXPECT_EQ(result["data"], json::parse(R"({"count":0,"items":[]})"));
}

TEST_F(TrackToolsOnStrudel, DeleteTrackAsksFirstAndDeletesOnlyWhenConfirmed) {
  json created = Run("create_midi_track", {{"name", "drums"}});
  ASSERT_EQ(created["status"], "ok") << created;
  EXPECT_EQ(created["data"]["index"], 0);
  EXPECT_EQ(created["data"]["name"], "drums");

  const json ask = {{"status", "needs_confirmation"},
                    {"action", "delete_track"},
                    {"message", "This will permanently delete Track 0 (drums). Set confirm=true to proceed."}};
  // A null stands for leaving confirm out, so the loop covers a missing flag and an explicit
  // false; both must get the same question.
  for (const json& confirm : {json(), json(false)}) {
    json args = {{"index", 0}};
    if (!confirm.is_null()) args["confirm"] = confirm;
    json asked = Run("delete_track", args);
    EXPECT_EQ(asked["status"], "needs_confirmation") << args;
    EXPECT_EQ(asked["data"], ask) << args;
    // The whole question is compared, including the track's name, so it has to describe the track
    // that would go.
    EXPECT_EQ(asked["content"], ask.dump(2)) << args;
  }
  // Only a JSON true confirms: the text "true" is refused before the tool runs.
  json text = Run("delete_track", {{"index", 0}, {"confirm", "true"}});
  EXPECT_EQ(text["status"], "error") << text;
  EXPECT_EQ(text["content"], R"(Tool "delete_track": confirm must be true or false, got the string "true")");
  // Counts the tracks after three unconfirmed calls: no flag, false and the text "true".
  EXPECT_EQ(Run("get_tracks")["data"]["count"], 1) << "nothing deleted before confirmation";

  json deleted = Run("delete_track", {{"index", 0}, {"confirm", true}});
  EXPECT_EQ(deleted["status"], "ok") << deleted;
  EXPECT_EQ(deleted["content"], "Track 0 (drums) deleted");
  EXPECT_EQ(Run("get_tracks")["data"]["count"], 0);
}

// The calls build on each other: the drum track stays, the instrument track is taken back, and the
// rest of the test works on the one track left at index 0.
TEST_F(TrackToolsOnStrudel, CreateToolsOnADawWithoutABrowser) {
  // Strudel has no kits to look for: the answer says what the track plays, without a hint
  // to search a browser Strudel does not have.
  json drums = Run("create_drum_track");
  EXPECT_EQ(drums["status"], "ok") << drums;
  EXPECT_NE(drums.dump().find("Strudel's drum samples"), std::string::npos) << drums;
  EXPECT_EQ(drums.dump().find("browser"), std::string::npos) << drums;

  // Strudel has no devices: no instrument loads, so the pattern made for it goes again and
  // the answer says how Strudel makes a sound (it used to claim "with instrument Operator").
  json synth = Run("create_instrument_track", {{"instrument_name", "Operator"}, {"track_name", ""}});
  EXPECT_EQ(synth["status"], "error") << synth;
  EXPECT_EQ(synth["content"],
            "Failed to load instrument \"Operator\". Track creation rolled back. Strudel has no devices: write the "
            "part with eval_pattern and a sound such as note(\"a2 c3\").s(\"sawtooth\").");

  json tracks = Run("get_tracks");
  // Two tracks were asked for and one remains, which shows that the failed instrument load left no
  // empty track behind.
  ASSERT_EQ(tracks["data"]["count"], 1) << tracks;
  EXPECT_EQ(tracks["data"]["items"][0]["name"], "808 Drums");

  // The answer quotes the old name, so the engine must have looked it up before renaming.
  json renamed = Run("set_track_name", {{"index", 0}, {"name", "Beat"}});
  EXPECT_EQ(renamed["content"], "Track 0 (808 Drums) renamed to \"Beat\"");
  // Strudel has no recording: its "unhandled command" answer is a failure, not an armed track.
  EXPECT_EQ(Run("arm_track", {{"track_index", 0}})["content"],
            "Failed to arm/disarm track: unhandled command: arm_track");
}

// ---- REAPER ----------------------------------------------------------------------------

// What a drum sample file holds, read straight from its RIFF chunks.
struct WavInfo {
  // The zeros stay when the file is missing or is not a WAVE file, so the format checks in the
  // test fail instead of reading garbage.
  int format = 0, channels = 0, rate = 0, bits = 0;
  std::vector<int16_t> samples;
};

// Walks the chunks one after another and picks out the format and the samples, so extra chunks
// between them do no harm.
WavInfo ReadWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // RIFF numbers are little-endian. The casts to uint8_t keep bytes from 0x80 up from turning
  // negative: the bytes 44 AC give 0xAC44, which is 44100.
  auto u16 = [&](size_t at) {
    return static_cast<int>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
  };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16; };
  WavInfo w;
  // The 12-byte header is "RIFF", a size and "WAVE". A file that could not be opened gives no
  // bytes and ends here.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return w;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    std::string id = bytes.substr(at, 4);
    size_t size = u32(at + 4);
    size_t body = at + 8;
    // A chunk that claims more bytes than the file has ends the walk, which keeps the reads below
    // inside the buffer.
    if (body + size > bytes.size()) break;
    // The fields read here lie within the first 16 bytes of the chunk; the bit depth is the last
    // of them, at offset 14.
    if (id == "fmt " && size >= 16) {
      w.format = u16(body);
      w.channels = u16(body + 2);
      w.rate = static_cast<int>(u32(body + 4));
      w.bits = u16(body + 14);
    } else if (id == "data") {
      // Reads 16-bit samples whatever the format chunk says, so the values mean something only
      // once bits is known to be 16. An odd last byte is dropped.
      for (size_t i = 0; i + 1 < size; i += 2) w.samples.push_back(static_cast<int16_t>(u16(body + i)));
    }
    // Chunks are padded to an even length and the size leaves the padding out: after a body of 5
    // bytes the next chunk starts 6 bytes on.
    at = body + size + (size & 1);
  }
  return w;
}

// Root mean square over the samples from `from` up to but not including `to`, or 0 for an empty
// range. The caller must keep `to` within the vector.
double Rms(const std::vector<int16_t>& s, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// A stand-in REAPER extension that numbers the samplers it adds and can refuse one
// command type.
class DrumKitOnReaper : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<FakeLinePeer>([this](const std::string& line) {
      std::string type = json::parse(line).value("type", "");
      std::lock_guard lock(mu_);
      // Checked before the load is numbered, so a refused load_device uses up no fx_index.
      if (type == refuse_) return Reply({{"status", "error"}, {"message", "no such plug-in"}});
      // Numbers start at 0 and rise by one for each accepted load, whichever track it is for.
      if (type == "load_device") return Reply({{"status", "ok"}, {"fx_index", next_fx_++}});
      if (type == "get_session_info") return Reply({{"status", "ok"}, {"tempo", 120}, {"track_count", 4}});
      return Reply({{"status", "ok"}});
    });
    port_ = FreePort();
    engine_ =
        StartEngine({"-daw", "reaper", "-daw-port", std::to_string(peer_->port())}, port_, {{"HOME", home_.path()}});
  }
  void Refuse(const std::string& type) {
    std::lock_guard lock(mu_);
    refuse_ = type;
  }

  // The four commands expected for one sound, in order: add the sampler, give it the sample, then
  // set parameters 3 and 4 to the same value. That value is the note divided by 127, so the kick
  // on note 36 gives about 0.283 and the snare on 38 about 0.299.
  static std::vector<std::string> SamplerLines(int track, int fx, const std::string& path, double value) {
    return {Line("load_device", {{"track_index", track}, {"uri", "ReaSamplOmatic5000"}}),
            Line("load_sample", {{"track_index", track}, {"fx_index", fx}, {"path", path}}),
            Line("set_device_parameter",
                 {{"track_index", track}, {"device_index", fx}, {"param_index", 3}, {"value", value}}),
            Line("set_device_parameter",
                 {{"track_index", track}, {"device_index", fx}, {"param_index", 4}, {"value", value}})};
  }

  TempDir home_;
  std::mutex mu_;
  int next_fx_ = 0;
  std::string refuse_;
  std::unique_ptr<FakeLinePeer> peer_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(DrumKitOnReaper, BundledKitLoadsOneSamplerPerKnownSound) {
  json result = Call(port_, "load_drum_kit", {{"track_index", 2}, {"sounds", {"kick", "bogus", "snare"}}});
  // A kit loaded in part says so, naming the sound it did not load.
  ASSERT_EQ(result["status"], "partial") << result << engine_->Stderr();
  // The unknown sound between the two takes no sampler, so the snare gets fx_index 1 and not 2.
  EXPECT_EQ(result["data"]["loaded"], json::parse(R"([{"sound":"kick","note":36,"fx_index":0},
      {"sound":"snare","note":38,"fx_index":1}])"));
  EXPECT_EQ(result["data"]["not_loaded"].size(), 1u);
  EXPECT_EQ(result["data"]["not_loaded"][0]["sound"], "bogus");
  // Only the start of the message is fixed; what follows the reason is left open.
  EXPECT_TRUE(result["data"]["message"].get<std::string>().starts_with(
      R"x(Loaded 2 of 3 drum sounds onto track 2; not loaded: bogus (unknown drum sound "bogus" in kit "808")x"))
      << result;
  EXPECT_EQ(result["content"], result["data"].dump(2));

  // The call names no kit, so the files are expected under the 808 folder in the engine's home,
  // which is this test's temporary directory.
  const std::string kick = home_.path() + "/.velarion/drums/808/kick.wav";
  const std::string snare = home_.path() + "/.velarion/drums/808/snare.wav";
  std::vector<std::string> expected = SamplerLines(2, 0, kick, 36 / 127.0);
  auto more = SamplerLines(2, 1, snare, 38 / 127.0);
  expected.insert(expected.end(), more.begin(), more.end());
  // The whole list is compared, eight lines for two sounds, so a command sent for the unknown
  // sound would fail here.
  EXPECT_EQ(CommandLines(*peer_), expected);

  for (const std::string& path : {kick, snare}) {
    WavInfo w = ReadWav(path);
    EXPECT_EQ(w.format, 1) << path;
    EXPECT_EQ(w.channels, 1) << path;
    EXPECT_EQ(w.bits, 16) << path;
    EXPECT_EQ(w.rate, 44100) << path;
    // 44100 / 25 is 1764 samples, or 40 ms at this rate. ASSERT stops the test on a shorter file,
    // before the loudness checks.
    ASSERT_GT(w.samples.size(), 44100u / 25) << path;
    int peak = 0;
    // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
    for (int16_t s : w.samples) peak = std::max(peak, std::abs(int(s)));
    // Half of full scale, so a silent or very faint file fails.
    EXPECT_GT(peak, 16384) << path;
    const size_t q = w.samples.size() / 4;
    // Compares the first quarter with the last: of 8000 samples, 0 to 1999 against 6000 to 7999. A
    // drum hit fades, so the start has to be over four times as loud; a steady tone would fail.
    EXPECT_GT(Rms(w.samples, 0, q), 4 * Rms(w.samples, w.samples.size() - q, w.samples.size())) << path << " decays";
  }
}

// With the first sampler refused, the engine is expected to stop there and name what it did not
// try, instead of going on to the snare and hi-hat.
TEST_F(DrumKitOnReaper, ALoadFailureCarriesReapersError) {
  Refuse("load_device");
  json result = Call(port_, "load_drum_kit", {{"track_index", 1}});
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result["content"],
            "Failed to load bundled drum kit: adding RS5K for kick: REAPER error: no such plug-in; its sample and note "
            "range not attempted; sounds not attempted: snare, hihat");
  // A single line: no sample and no note range is sent for a sampler that was never added.
  EXPECT_EQ(CommandLines(*peer_),
            std::vector<std::string>{Line("load_device", {{"track_index", 1}, {"uri", "ReaSamplOmatic5000"}})});
}

TEST_F(DrumKitOnReaper, CustomSamplesLoadOnlyExistingAudioFiles) {
  TempDir samples;
  const std::string kick = samples.path() + "/my kick.wav";
  // Four bytes are enough here: the file has to exist and have an audio extension, and the test
  // expects it to load without valid contents.
  std::ofstream(kick) << "RIFF";
  std::ofstream(samples.path() + "/notes.txt") << "not audio";
  // One usable file, its name with a space, and four that must be left out: a missing file, a
  // directory, a file that is not audio and an empty path.
  json args = {{"track_index", 3},
               {"kit", "lofi"},
               {"samples",
                {{"kick", kick},
                 {"snare", samples.path() + "/missing.wav"},
                 {"clap", samples.path()},
                 {"rim", samples.path() + "/notes.txt"},
                 {"perc", ""}}}};
  json result = Call(port_, "load_drum_kit", args);
  ASSERT_EQ(result["status"], "partial") << result;
  EXPECT_TRUE(
      result["data"]["message"].get<std::string>().starts_with("Loaded 1 of 5 custom drum samples onto track 3; "))
      << result;
  // Collects only the names, as the reasons are not checked here. They are expected in
  // alphabetical order, not in the order of the request.
  json not_loaded = json::array();
  for (const auto& e : result["data"]["not_loaded"]) not_loaded.push_back(e["sound"]);
  const json missing = json::array({"clap", "perc", "rim", "snare"});
  EXPECT_EQ(not_loaded, missing);
  EXPECT_EQ(result["data"]["loaded"],
            json::parse(R"([{"sound":"kick","note":36,"fx_index":0,"path":")" + kick + R"("}])"));
  // Four lines for the kick alone, so nothing was sent to REAPER for the four rejected sounds.
  EXPECT_EQ(CommandLines(*peer_), SamplerLines(3, 0, kick, 36 / 127.0));
}

// ---- Ableton Live ----------------------------------------------------------------------

// A stand-in Remote Script answering by command type; unknown commands succeed empty.
class FixedPortsTrackTools : public ::testing::Test {
 protected:
  // A method of its own and not SetUp, because a test may have to write Live's database into the
  // data folder before the engine starts.
  void Start(const std::string& data_folder) {
    // Answers each datagram with ok on the fixed port 9883.
    device_ = std::make_unique<FakeVstDevice>(
        [](const FakeVstDevice::Datagram&) {
          return std::vector<std::string>{FakeVstDevice::Reply({{"ok", true}})};
        },
        9883);
    peer_ = std::make_unique<FakeLinePeer>([this](const std::string& line) {
      std::string type = json::parse(line).value("type", "");
      std::lock_guard lock(mu_);
      // Replies are looked up for each line, so a test can add or change one while the engine is
      // running.
      if (auto it = replies_.find(type); it != replies_.end()) {
        // A null reply: the Remote Script hangs up without answering.
        if (it->second.is_null()) {
          Action hang_up;
          hang_up.close = true;
          return hang_up;
        }
        return Reply(it->second);
      }
      // The session info always carries the tempo.
      if (type == "get_session_info") return Reply({{"status", "success"}, {"result", {{"tempo", 120}}}});
      return Reply({{"status", "success"}, {"result", json::object()}});
    });
    port_ = FreePort();
    engine_ = StartEngine({"-daw", "ableton", "-daw-port", std::to_string(peer_->port())}, port_,
                          {{"HOME", home_.path()}, {"LOCALAPPDATA", data_folder}});
  }
  void Answer(const std::string& type, const json& reply) {
    std::lock_guard lock(mu_);
    replies_[type] = reply;
  }
  json Run(const std::string& tool, const json& args = json::object()) { return Call(port_, tool, args); }

  static json Ok(const json& result) { return {{"status", "success"}, {"result", result}}; }
  static json Failed(const std::string& message) { return {{"status", "error"}, {"message", message}}; }

  TempDir home_;
  TempDir data_;
  std::mutex mu_;
  std::map<std::string, json> replies_;
  std::unique_ptr<FakeVstDevice> device_;
  std::unique_ptr<FakeLinePeer> peer_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

// Every search comes back empty, so the engine has to go through its whole list of searches, and
// the recorded lines show their order.
TEST_F(FixedPortsTrackTools, DrumTrackSearchesTheAliasThenEachFallback) {
  Start(data_.path());  // no Live database there: searches go to the Remote Script
  Answer("create_midi_track", Ok({{"index", 3}}));
  Answer("search_browser", Ok({{"results", json::array()}}));
  json result = Run("create_drum_track");
  // Finding no kit is still a success, because the track was made and stays; the content tells the
  // caller what is missing.
  EXPECT_EQ(result["status"], "ok") << result;
  EXPECT_EQ(result["content"], NotFound808(3));
  // The track is asked for at index -1, and the commands after that use the index 3 from the
  // reply. "808 Core Kit" is searched twice, first as the alias and then as the first fallback.
  // The last search is the broadest but is limited to drums.
  EXPECT_EQ(
      CommandLines(*peer_),
      (std::vector<std::string>{
          Line("create_midi_track", {{"index", -1}}),
          Line("set_track_name", {{"track_index", 3}, {"name", "808 Drums"}}),
          Line("search_browser", {{"query", "808 Core Kit"}}), Line("search_browser", {{"query", "808 Core Kit"}}),
          Line("search_browser", {{"query", "808 Kit"}}), Line("search_browser", {{"query", "808 Core"}}),
          Line("search_browser", {{"query", "808"}, {"category", "drums"}})}));
}

// The search does find an instrument, but each load is refused, so the engine runs out of ways to
// load it and must delete the track it made.
TEST_F(FixedPortsTrackTools, InstrumentTrackWhoseEveryLoadFailsIsRolledBack) {
  Start(data_.path());
  Answer("create_midi_track", Ok({{"index", 5}}));
  Answer("search_browser",
         Ok({{"results", {{{"name", "Bass Synth"}, {"uri", "query:Synths#Bass%20Synth"}, {"is_loadable", true}}}}}));
  Answer("load_instrument_or_effect", Failed("cannot load"));
  json result = Run("create_instrument_track", {{"instrument_name", "Bass"}});
  EXPECT_EQ(result["status"], "error") << result;
  EXPECT_EQ(result["content"],
            "Failed to load instrument \"Bass\". Track creation rolled back. Try a more specific name (e.g., "
            "\"Analog\" or \"Drift\" instead of \"Bass\").");
  // The URI the search returned, percent-encoding included, has to reach the load command
  // unchanged.
  const std::string by_uri =
      Line("load_instrument_or_effect", {{"track_index", 5}, {"uri", "query:Synths#Bass%20Synth"}});
  // Three loads are expected: the found URI after each of the two searches, then the plain name as
  // a URI. Only after the third does delete_track follow, for index 5 from the creation reply.
  EXPECT_EQ(
      CommandLines(*peer_),
      (std::vector<std::string>{
          Line("create_midi_track", {{"index", -1}}), Line("set_track_name", {{"track_index", 5}, {"name", "Bass"}}),
          Line("search_browser", {{"query", "Bass"}}), by_uri, Line("search_browser", {{"query", "Bass"}}), by_uri,
          Line("load_instrument_or_effect", {{"track_index", 5}, {"uri", "Bass"}}),
          Line("delete_track", {{"track_index", 5}})}));
}

// The load may have happened: it is not tried again another way, nor rolled back.
TEST_F(FixedPortsTrackTools, InstrumentLoadWhoseReplyNeverCameIsNotRepeated) {
  Start(data_.path());
  Answer("create_midi_track", Ok({{"index", 5}}));
  Answer("search_browser",
         Ok({{"results", {{{"name", "Bass Synth"}, {"uri", "query:Synths#Bass%20Synth"}, {"is_loadable", true}}}}}));
  Answer("load_instrument_or_effect", nullptr);
  json result = Run("create_instrument_track", {{"instrument_name", "Bass"}});
  EXPECT_EQ(result["status"], "error") << result;
  const std::string content = result.value("content", "");
  // Only the start and the end of the text are checked; between them stands the connection error,
  // whose wording is left open.
  EXPECT_TRUE(
      content.starts_with("Tried to load instrument \"Bass\" onto the new track 5: outcome of "
                          "\"load_instrument_or_effect\" unknown: "))
      << content;
  EXPECT_TRUE(content.ends_with("; check the DAW before repeating it")) << content;
  // One load only, where the test with refused loads sees three: a second one could put the
  // instrument on the track twice.
  EXPECT_EQ(LinesOfType(*peer_, "load_instrument_or_effect"),
            std::vector<std::string>{
                Line("load_instrument_or_effect", {{"track_index", 5}, {"uri", "query:Synths#Bass%20Synth"}})});
  EXPECT_EQ(LinesOfType(*peer_, "delete_track"), std::vector<std::string>{});
}

// Three pads come back, one of them without a name. The test follows how their names turn into
// short labels.
TEST_F(FixedPortsTrackTools, DrumPadsBecomeGridLabels) {
  Start(data_.path());
  Answer("get_drum_pads", Ok({{"pads",
                               {{{"note", 36}, {"name", "Kick 808"}},
                                {{"note", 38}, {"name", "Snare Hard"}},
                                {{"note", 42}, {"name", ""}}}}}));
  Answer("get_track_info", Ok({{"name", "Drums"}, {"devices", {{{"index", 0}, {"name", "808 Core Kit"}}}}}));
  json result = Run("get_drum_pads", {{"track_index", 1}});
  ASSERT_EQ(result["status"], "ok") << result;
  // "Kick 808" becomes KK and "Snare Hard" SN. Pad 42 has an empty name and so appears neither
  // here nor in the summary.
  EXPECT_EQ(result["data"]["label_map"], json::parse(R"({"KK":36,"SN":38})"));
  EXPECT_EQ(result["data"]["pad_summary"], "36:Kick 808, 38:Snare Hard");
  EXPECT_EQ(result["data"]["device_name"], "808 Core Kit");
  // The call gave no device index, so the engine is expected to ask for device 0; its name comes
  // from the track info.
  EXPECT_EQ(LinesOfType(*peer_, "get_drum_pads"),
            std::vector<std::string>{Line("get_drum_pads", {{"track_index", 1}, {"device_index", 0}})});
}

TEST_F(FixedPortsTrackTools, InventedUrisAndPathsNeverReachLive) {
  Start(data_.path());
  struct Case {
    std::string tool;
    json args;
    std::string content_start;
  };
  const std::vector<Case> cases = {
      {"load_device", {{"track_index", 0}, {"uri", "file:///Users/me/Operator.adv"}}, "Invalid device URI "},
      {"load_sample", {{"track_index", 0}, {"sample_uri", "/Users/me/Samples/kick.wav"}}, "Invalid sample URI "},
      {"load_sample", {{"track_index", 0}, {"sample_uri", "C:\\Samples\\kick.wav"}}, "Invalid sample URI "},
      {"load_sample", {{"track_index", 0}, {"sample_uri", "../kick.wav"}}, "Invalid sample URI "},
  };
  for (const auto& c : cases) {
    json result = Run(c.tool, c.args);
    EXPECT_EQ(result["status"], "error") << c.args;
    // rfind with position 0 matches only at the very start, so this checks how the message begins.
    EXPECT_EQ(result["content"].get<std::string>().rfind(c.content_start, 0), 0u) << result;
  }
  // Checked after all four cases: none of them may have sent a command.
  EXPECT_EQ(CommandLines(*peer_), std::vector<std::string>{});

  // A plain name is neither a URI nor a path and must still get through, which shows that the
  // check does not refuse every sample.
  json sample = Run("load_sample", {{"track_index", 0}, {"sample_uri", "Kick 808"}});
  EXPECT_EQ(sample["status"], "ok") << sample;
  EXPECT_EQ(LinesOfType(*peer_, "load_sample"),
            std::vector<std::string>{Line("load_sample", {{"track_index", 0}, {"sample_uri", "Kick 808"}})});
}

TEST_F(FixedPortsTrackTools, SearchAndLoadFromLivesBrowserDatabase) {
  // Written before Start, so the database is in place when the engine looks for it. In rows 2, 3
  // and 4 the third value is the id of the row before, which chains Operator to Instruments,
  // Devices and Builtin. The metadata rows tie the tag Drums|Kits to row 10, the drum kit.
  browserdb::testing::WriteLiveDatabase(
      data_.path(), "Live-files-1.db",
      "INSERT INTO files VALUES (1,'Builtin',0,0,'',0,0),(2,'Devices',1,0,'',0,0),(3,'Instruments',2,0,'',0,0),"
      "(4,'Operator',3,1,'op',256,0),(10,'808 Core Kit.adg',5,1,'rack',32768,0),(20,'Kick 808.wav',5,0,'',4,0);"
      "INSERT INTO metadata VALUES (10,1264941431,1);"
      "INSERT INTO metadata_values VALUES (1,'Drums|Kits');");
  Start(data_.path());
  // The ready line alone does not show that the database is open, and the searches below depend on
  // it.
  ASSERT_TRUE(engine_->WaitForStderr("ableton browser database available", 5s)) << engine_->Stderr();

  json found = Run("search_browser", {{"query", "Operator"}, {"category", "instruments"}});
  ASSERT_EQ(found["status"], "ok") << found;
  EXPECT_EQ(found["data"]["count"], 1);
  EXPECT_EQ(found["data"]["items"][0]["name"], "Operator");
  EXPECT_EQ(found["data"]["items"][0]["uri"], "path:instruments/Operator");

  json samples = Run("search_browser", {{"query", "kick"}, {"category", "samples"}});
  // The sample's URI carries its row id, 20, while the instrument above is addressed by its path.
  ASSERT_EQ(samples["data"]["count"], 1) << samples;
  EXPECT_EQ(samples["data"]["items"][0]["uri"], "query:Samples#FileId_20");

  json none = Run("search_browser", {{"query", "Theremin"}});
  EXPECT_EQ(none["status"], "ok");
  // The search named no category, so the quotes after "category" are empty.
  EXPECT_EQ(none["content"], "No results found for \"Theremin\" in category \"\"");
  // None of the three searches may have gone to the Remote Script, not even the one that found
  // nothing.
  EXPECT_EQ(LinesOfType(*peer_, "search_browser"), std::vector<std::string>{}) << "searched locally";

  // The URI the search gave loads as it is.
  json loaded = Run("load_device", {{"track_index", 0}, {"uri", "path:instruments/Operator"}});
  EXPECT_EQ(loaded["status"], "ok") << loaded;
  EXPECT_EQ(loaded["content"], "Device loaded onto Track 0");

  // Set while the engine is running; from here on a new track is reported at index 2.
  Answer("create_midi_track", Ok({{"index", 2}}));
  json drums = Run("create_drum_track");
  ASSERT_EQ(drums["status"], "ok") << drums;
  // The kit comes from the local database, so its name keeps the file extension .adg.
  EXPECT_EQ(drums["data"], json::parse(R"({"index":2,"name":"808 Drums","kit":"808 Core Kit.adg",
                                          "message":"Created drum track \"808 Drums\" with 808 Core Kit.adg"})"));
  // Both loads go by path: "path:instruments/Operator" arrives without its "path:" prefix, and the
  // kit arrives as a path under drums, on the new track 2.
  EXPECT_EQ(LinesOfType(*peer_, "load_browser_item_at_path"),
            (std::vector<std::string>{
                Line("load_browser_item_at_path", {{"track_index", 0}, {"path", "instruments/Operator"}}),
                Line("load_browser_item_at_path", {{"track_index", 2}, {"path", "drums/808 Core Kit.adg"}})}));
}

}  // namespace
}  // namespace velarion::testing
