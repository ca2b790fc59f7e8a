// The Windows DLL as FL Studio loads it: bridge_test_host.exe runs under Wine, loads
// "Velarion AI Bridge_x64.dll" with LoadLibrary, takes CreatePlugInstance and calls the
// object through the host's raw slot numbers; the engine's own FL Studio link
// (PluginLink) talks to it over TCP on 127.0.0.1:9885 from this Linux process.
//
// Run by scripts/test-fl-bridge-wine, which sets VELARION_WINE (the wine64 loader) and
// WINEPREFIX (a fresh prefix, booted once); without them the test skips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/flstudio/plugin_link.h"
#include "common/context.h"
#include "support/child_process.h"

namespace velarion {
namespace {

using adapters::flstudio::PluginLink;
using std::chrono::seconds;
using testing::ChildProcess;

std::string WindowsPath(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::int32_t Int32At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes.at(offset + static_cast<std::size_t>(i));
  return static_cast<std::int32_t>(v);
}

class BridgeUnderWine : public ::testing::Test {
 protected:
  // The DLL the host loads.
  virtual const char* Library() const { return VELARION_WINDOWS_BRIDGE_DLL; }

  void SetUp() override {
    const char* wine = std::getenv("VELARION_WINE");
    const char* prefix = std::getenv("WINEPREFIX");
    if (wine == nullptr || prefix == nullptr) GTEST_SKIP() << "VELARION_WINE and WINEPREFIX are not set";
    host_ = std::make_unique<ChildProcess>(wine,
                                           std::vector<std::string>{VELARION_WINDOWS_TEST_HOST, WindowsPath(Library())},
                                           std::map<std::string, std::string>{{"WINEDEBUG", "-all"}});
    // The first line says whether LoadLibrary and GetProcAddress worked.
    auto loaded = host_->ReadStdoutLine(seconds(120));
    ASSERT_TRUE(loaded && loaded->rfind("ok loaded", 0) == 0) << loaded.value_or("(nothing)") << host_->Stderr();
  }

  void TearDown() override {
    if (host_) {
      host_->WriteStdin("quit\n");
      host_->Wait(seconds(60));
    }
  }

  // One line of the host's output, without the CR that Windows text output adds.
  std::string Line(const std::string& waiting_for) {
    std::string line = host_->ReadStdoutLine(seconds(60)).value_or("(no answer to " + waiting_for + ")");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // One command to the host and its answer line.
  std::string Host(const std::string& command) {
    host_->WriteStdin(command + "\n");
    return Line(command);
  }

  // The host's call log: "id index value [payload hex]" a line.
  std::vector<std::string> Calls() {
    std::string head = Host("calls");
    std::vector<std::string> lines;
    if (head.rfind("ok ", 0) != 0) return lines;
    const int count = std::stoi(head.substr(3));
    for (int i = 0; i < count; ++i) lines.push_back(Line("calls"));
    return lines;
  }

  std::unique_ptr<ChildProcess> host_;
};

TEST_F(BridgeUnderWine, TheEngineLinkReachesTheHostCallsInsideWine) {
  ASSERT_EQ(Host("winsock"), "ok released");
  ASSERT_EQ(Host("create"), "ok created");
  EXPECT_EQ(Host("winsock"), "ok started");
  EXPECT_EQ(Host("layout"), "ok layout");
  EXPECT_EQ(Host("slots"), "ok slots");
  // The host writes its reserved block in the object: none of the plug-in's own data
  // lies there.
  ASSERT_EQ(Host("reserved A5"), "ok");
  // The host's idle call goes through slot 2, which hands it on to slot 21; were the
  // destructor in slot 21 (as g++ lays out a virtual destructor), these calls would tear
  // the plug-in down and Winsock would be released.
  ASSERT_EQ(Host("idle"), "ok");
  ASSERT_EQ(Host("idle 21"), "ok");
  EXPECT_EQ(Host("winsock"), "ok started");
  EXPECT_EQ(Host("layout"), "ok layout");
  ASSERT_EQ(Host("script echo"), "ok script echo");
  ASSERT_EQ(Host("tempo 98.5"), "ok");
  ASSERT_EQ(Host("drive 2"), "ok driving");

  PluginLink link("127.0.0.1", 9885);
  const ContextPtr ctx = Context::Background();
  ASSERT_TRUE(link.Connect(ctx).ok());

  // A note write: the engine's add_notes becomes one FHD_AddNotesToPR call in the host.
  auto written = link.SendCommand(
      ctx, "add_notes",
      {{"pattern", 2}, {"channel", 1}, {"notes", {{{"pitch", 64}, {"start", 1.0}, {"duration", 0.5}}}}});
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ((*written)["notes_written"], 1);

  // The SysEx relay: ping goes to the controller script and its answer comes back, byte
  // by byte through the MIDI-in slot, which the host hands a pointer to each message.
  auto pong = link.SendCommand(ctx, "ping", nullptr);
  ASSERT_TRUE(pong.ok()) << pong.error().text();
  EXPECT_EQ((*pong)["pong"], true);

  // The bridge's own status answer, with what the host reported through the slots.
  auto status = link.SendCommand(ctx, "get_bridge_status", nullptr);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ((*status)["version"], (Json{{"major", 0}, {"minor", 2}, {"patch", 0}}));
  EXPECT_EQ((*status)["plugin_type"], "effect");
  EXPECT_EQ((*status)["tcp_port"], 9885);
  EXPECT_EQ((*status)["tcp_connected"], true);
  EXPECT_EQ((*status)["transport"]["tempo"], 98.5);
  EXPECT_EQ((*status)["transport"]["time_sig"], "4/4");

  ASSERT_EQ(Host("halt"), "ok halted");
  bool notes_seen = false;
  bool sysex_seen = false;
  for (const std::string& line : Calls()) {
    std::istringstream in(line);
    long long id = 0, index = 0, value = 0;
    std::string payload;
    in >> id >> index >> value >> payload;
    if (id == 17) {
      const auto block = FromHex(payload);
      ASSERT_EQ(block.size(), 20u + 32u);
      EXPECT_EQ(Int32At(block, 8), 2);    // pattern
      EXPECT_EQ(Int32At(block, 12), 1);   // channel
      EXPECT_EQ(Int32At(block, 16), 1);   // count
      EXPECT_EQ(Int32At(block, 20), 96);  // start: one beat
      EXPECT_EQ(Int32At(block, 24), 48);  // length: half a beat
      EXPECT_EQ(block.at(36), 64);        // pitch
      notes_seen = true;
    }
    if (id == 41) sysex_seen = true;
  }
  EXPECT_TRUE(notes_seen);
  EXPECT_TRUE(sysex_seen);

  link.Disconnect();
  ASSERT_EQ(Host("destroy"), "ok destroyed");
  EXPECT_EQ(Host("winsock"), "ok released");
}

// Two plug-in lives in one process: each holds Winsock while it exists and lets go of it
// when destroyed, through the host's destroy request (slot 0) and through slot 20.
TEST_F(BridgeUnderWine, WinsockIsStartedAndReleasedOncePerLife) {
  for (const std::string destroy : {"destroy", "destroy 20"}) {
    SCOPED_TRACE(destroy);
    ASSERT_EQ(Host("create"), "ok created");
    EXPECT_EQ(Host("winsock"), "ok started");
    ASSERT_EQ(Host("drive 2"), "ok driving");
    PluginLink link("127.0.0.1", 9885);
    ASSERT_TRUE(link.Connect(Context::Background()).ok());
    auto status = link.SendCommand(Context::Background(), "get_transport_cache", nullptr);
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ((*status)["sample_rate"], 44100);
    link.Disconnect();
    ASSERT_EQ(Host(destroy), "ok destroyed");
    EXPECT_EQ(Host("winsock"), "ok released");
  }
}

// The engine and the model name files by their Linux paths; under Wine the plug-in hands
// FL Studio the same file on the Z: drive, and still refuses a file that does not exist.
TEST_F(BridgeUnderWine, LoadAudioClipTakesALinuxPath) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("velarion-clip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "My Samples");
  const std::filesystem::path clip = folder / "My Samples" / "kick.wav";
  std::ofstream(clip) << "RIFF";
  ASSERT_EQ(Host("create"), "ok created");
  ASSERT_EQ(Host("result 42 0"), "ok");
  ASSERT_EQ(Host("drive 2"), "ok driving");
  PluginLink link("127.0.0.1", 9885);
  const ContextPtr ctx = Context::Background();
  ASSERT_TRUE(link.Connect(ctx).ok());

  auto loaded = link.SendCommand(ctx, "load_audio_clip", {{"path", clip.string()}});
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(*loaded, (Json{{"path", clip.string()}, {"loaded", true}}));
  for (const std::string missing : {(folder / "gone.wav").string(), folder.string()}) {
    // The link reports only that the command failed; the host's call log below shows
    // that FL Studio never saw these paths.
    EXPECT_FALSE(link.SendCommand(ctx, "load_audio_clip", {{"path", missing}}).ok()) << missing;
  }

  ASSERT_EQ(Host("halt"), "ok halted");
  std::vector<std::string> clip_paths;
  for (const std::string& line : Calls()) {
    std::istringstream in(line);
    long long id = 0, index = 0, value = 0;
    std::string payload;
    in >> id >> index >> value >> payload;
    if (id == 42) {
      const auto bytes = FromHex(payload);
      clip_paths.emplace_back(bytes.begin(), bytes.end());
    }
  }
  EXPECT_EQ(clip_paths, std::vector<std::string>{WindowsPath(clip.string())});
  link.Disconnect();
  ASSERT_EQ(Host("destroy"), "ok destroyed");
  std::filesystem::remove_all(folder);
}

// The DLL with the diagnostics commands, in a host whose dispatcher faults for real.
class DiagnosticsUnderWine : public BridgeUnderWine {
 protected:
  const char* Library() const override { return VELARION_WINDOWS_DIAGNOSTICS_DLL; }
};

// Each faulting call is answered as crashed and the host lives on: it answers its own
// commands, the plug-in serves the next requests, and the same fault is caught again.
TEST_F(DiagnosticsUnderWine, AFaultingDispatcherIsReportedAndTheHostLivesOn) {
  ASSERT_EQ(Host("create"), "ok created");
  ASSERT_EQ(Host("fault 140 access"), "ok");
  ASSERT_EQ(Host("fault 141 divide"), "ok");
  ASSERT_EQ(Host("fault 142 illegal"), "ok");
  ASSERT_EQ(Host("result 143 9"), "ok");
  ASSERT_EQ(Host("result 144 16"), "ok");  // an address nothing is mapped at
  ASSERT_EQ(Host("drive 2"), "ok driving");
  PluginLink link("127.0.0.1", 9885);
  const ContextPtr ctx = Context::Background();
  ASSERT_TRUE(link.Connect(ctx).ok());

  for (int round = 0; round < 2; ++round) {
    for (const int id : {140, 141, 142}) {
      auto probe = link.SendCommand(ctx, "probe_single", {{"fhd_id", id}, {"read_ansi", true}});
      ASSERT_TRUE(probe.ok()) << id << ": " << probe.error().text();
      EXPECT_EQ((*probe)["crashed"], true) << id;
      EXPECT_EQ((*probe)["result"], 0) << id;
      EXPECT_FALSE(probe->contains("string_value")) << id;
    }
  }
  auto sweep = link.SendCommand(ctx, "probe_dispatcher", {{"fhd_min", 139}, {"fhd_max", 143}, {"ci_max", 0}});
  ASSERT_TRUE(sweep.ok()) << sweep.error().text();
  const Json& entries = (*sweep)["fhd_probe"];
  ASSERT_EQ(entries.size(), 4u) << sweep->dump();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i]["id"], 140 + i);
    EXPECT_EQ(entries[i]["crashed"], true);
    EXPECT_EQ(entries[i]["note"], "AV caught by SEH - this ID expects pointer args");
  }
  EXPECT_EQ(entries[3], (Json{{"id", 143}, {"name", "FHD_UNKNOWN_143"}, {"result", 9}, {"known", false}}));
  // A result pointing nowhere is read through the guard too.
  auto unreadable = link.SendCommand(ctx, "probe_single", {{"fhd_id", 144}, {"read_ansi", true}, {"read_wide", true}});
  ASSERT_TRUE(unreadable.ok()) << unreadable.error().text();
  EXPECT_EQ((*unreadable)["crashed"], false);
  EXPECT_EQ((*unreadable)["string_value"], "<unreadable>");
  EXPECT_EQ((*unreadable)["wstring_value"], "<unreadable>");

  auto status = link.SendCommand(ctx, "get_bridge_status", nullptr);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ((*status)["tcp_connected"], true);
  ASSERT_EQ(Host("halt"), "ok halted");
  EXPECT_EQ(Host("winsock"), "ok started");
  EXPECT_EQ(Host("layout"), "ok layout");
  link.Disconnect();
  ASSERT_EQ(Host("destroy"), "ok destroyed");
  EXPECT_EQ(Host("winsock"), "ok released");
}

}  // namespace
}  // namespace velarion
