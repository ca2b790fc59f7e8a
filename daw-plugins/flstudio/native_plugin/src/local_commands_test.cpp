/*
 * Tests the locally answered commands from the outside: a JSON request goes through
 * handle_request, and the reply is taken from the plug-in's reply ring and compared. A fake host
 * returns results set by the test and records the calls made to it, so the tests can also check
 * what reached the host and that refused requests did not. The fixture gives each test a new host
 * and plug-in, while the audio clip on disk is shared by the suite.
 */
#include "local_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "fake_host.h"
#include "request_protocol.h"
#include "velarion_plugin.h"

namespace velarion {
namespace {

class LocalCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One file per test process: CTest runs each test of this suite in its own process, in
    // parallel, and one process's clean-up must not remove another's clip.
    clip =
        std::filesystem::temp_directory_path() / ("velarion_bridge_test_clip_" + std::to_string(::getpid()) + ".wav");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test runs. Four bytes are enough, since the plug-in only checks that the path is a regular
    // file.
    std::ofstream(clip) << "RIFF";
  }
  static void TearDownTestSuite() { std::filesystem::remove(clip); }

  // Sends one request and insists on exactly one reply: the second pop must find the ring empty.
  // With no reply it returns a null JSON value, so the test reports a failure instead of reading
  // an empty optional.
  json answer(const json& request) {
    handle_request(*plugin, RingEntry{request.dump(), 0});
    auto reply = plugin->replies().pop();
    EXPECT_TRUE(reply.has_value()) << request;
    EXPECT_FALSE(plugin->replies().pop().has_value()) << request;
    return reply ? json::parse(reply->text) : json();
  }

  // The id is always "i", which tests comparing the whole reply expect to see echoed.
  json run(const std::string& type, const json& params) {
    return answer(json{{"type", type}, {"id", "i"}, {"params", params}});
  }

  static inline std::filesystem::path clip;
  test_host::FakeHost host;
  // Declared after host because it keeps using that object: members are built in order and
  // destroyed in reverse, so the plug-in goes first. The 5 is the tag expected later as the sender
  // of host calls.
  std::unique_ptr<VelarionPlugin> plugin = std::make_unique<VelarionPlugin>(5, &host, nullptr, 0);
};

// Covers a missing path, an empty path, a host failure and a success. The first two must give the
// same error without touching the host.
TEST_F(LocalCommands, LoadAudioClipReplies) {
  const std::string path = clip.string();
  EXPECT_EQ(run("load_audio_clip", json::object())["result"], (json{{"error", "Missing 'path' parameter"}}));
  EXPECT_EQ(run("load_audio_clip", json{{"path", ""}})["result"], (json{{"error", "Missing 'path' parameter"}}));
  EXPECT_TRUE(host.calls_with_id(FHD_LoadAudioClip).empty());

  // Any result other than 0 is a failure, and the number has to come back as the code.
  host.set_result(FHD_LoadAudioClip, 3);
  EXPECT_EQ(run("load_audio_clip", json{{"path", path}}),
            (json{{"id", "i"},
                  {"status", "error"},
                  {"result", {{"error", "FHD_LoadAudioClip failed"}, {"code", 3}, {"path", path}}}}));
  host.set_result(FHD_LoadAudioClip, 0);
  EXPECT_EQ(run("load_audio_clip", json{{"path", path}}),
            (json{{"id", "i"}, {"status", "ok"}, {"result", {{"path", path}, {"loaded", true}}}}));
  const auto calls = host.calls_with_id(FHD_LoadAudioClip);
  // Only the two requests with a real path count here, the failed load and the good one.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(std::string(calls[1].payload.begin(), calls[1].payload.end()), path);
  EXPECT_EQ(calls[1].sender, 5);
}

// The path reaches the host unchanged, so anything but an existing local file is
// refused before the host sees it.
TEST_F(LocalCommands, LoadAudioClipRefusesPathsThatAreNotLocalFiles) {
  // In turn: two relative paths, a missing file, a directory, two network shares, and the real
  // clip's path followed by a NUL and more text. A check that stopped at the NUL would accept the
  // last one.
  const std::string refused[] = {
      "relative/clip.wav",
      "clip.wav",
      "/nonexistent/velarion/clip.wav",
      std::filesystem::temp_directory_path().string(),
      "//server/share/clip.wav",
      "\\\\server\\share\\clip.wav",
      clip.string() + std::string(1, '\0') + "x",
  };
  for (const std::string& path : refused) {
    const json r = run("load_audio_clip", json{{"path", path}});
    EXPECT_EQ(r["status"], "error") << path;
    EXPECT_EQ(r["result"]["error"], "Invalid 'path' parameter: expected an absolute path to an existing local file");
  }
  EXPECT_TRUE(host.calls_with_id(FHD_LoadAudioClip).empty());
}

// Under Wine the engine's Linux paths reach FL Studio through the Z: drive; nothing else
// is rewritten, and off Wine nothing at all.
TEST(HostFilePath, LinuxPathsGoThroughWinesZDriveOnlyUnderWine) {
  // The second column is the result expected under Wine; off Wine the input itself is expected.
  struct Row {
    const char* path;
    const char* under_wine;
  };
  // The bare root becomes "Z:\", and the accented name shows that UTF-8 bytes pass through
  // untouched, as only slashes are replaced.
  const Row rows[] = {
      {"/home/u/a.wav", "Z:\\home\\u\\a.wav"},
      {"/home/u/My Samples/caf\xC3\xA9.wav", "Z:\\home\\u\\My Samples\\caf\xC3\xA9.wav"},
      {"/", "Z:\\"},
      {"C:\\Samples\\a.wav", "C:\\Samples\\a.wav"},
      {"Z:\\home\\u\\a.wav", "Z:\\home\\u\\a.wav"},
      {"//server/share/a.wav", "//server/share/a.wav"},
      {"relative/a.wav", "relative/a.wav"},
      {"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(host_file_path(row.path, true), row.under_wine) << row.path;
    EXPECT_EQ(host_file_path(row.path, false), row.path) << row.path;
  }
  // Holds for a build without _WIN32, where the function is a constant false.
  EXPECT_FALSE(running_under_wine());
}

// Checks the packed index the host receives and the reply made from the host's result, one key per
// row.
TEST_F(LocalCommands, PreviewKeyIndexFlagsAndHandled) {
  struct Row {
    json params;
    std::intptr_t host_result;
    std::intptr_t index;
    json reply;
  };
  // Key down is the default and adds 1. Row one has shift, so 1 + 2 = 3; row two is a release with
  // no modifiers, so 0; row three has ctrl and alt, so 1 + 4 + 8 = 13, and its host result of 2 is
  // not "handled". Row four shows a negative code: -65536 + 1 = -65535.
  const Row rows[] = {
      {{{"vk", 65}, {"shift", true}}, 1, 4259843, {{"vk", 65}, {"flags", 3}, {"handled", true}, {"result", 1}}},
      {{{"vk", 65}, {"down", false}}, 0, 65 * 65536, {{"vk", 65}, {"flags", 0}, {"handled", false}, {"result", 0}}},
      {{{"vk", 13}, {"ctrl", true}, {"alt", true}},
       2,
       13 * 65536 + 13,
       {{"vk", 13}, {"flags", 13}, {"handled", false}, {"result", 2}}},
      {{{"vk", -1}}, 1, -65536 + 1, {{"vk", -1}, {"flags", 1}, {"handled", true}, {"result", 1}}},
  };
  for (const Row& row : rows) {
    host.set_result(FHD_PreviewKey, row.host_result);
    const json r = run("preview_key", row.params);
    EXPECT_EQ(r["status"], "ok") << row.params;
    EXPECT_EQ(r["result"], row.reply) << row.params;
    EXPECT_EQ(host.calls_with_id(FHD_PreviewKey).back().index, row.index) << row.params;
  }
  // The count is taken before the refused requests, so that comparing it afterwards proves neither
  // of them reached the host.
  const std::size_t calls = host.calls_with_id(FHD_PreviewKey).size();
  EXPECT_EQ(run("preview_key", json::object())["result"]["error"], "Missing 'vk' (virtual key code)");
  EXPECT_EQ(run("preview_key", json{{"vk", 0}})["result"]["error"], "Missing 'vk' (virtual key code)");
  EXPECT_EQ(host.calls_with_id(FHD_PreviewKey).size(), calls);
}

// A plug-in built with a null host must still answer each request with an error rather than call
// through the null pointer.
TEST(LocalCommandsWithoutHost, MissingHostReplies) {
  VelarionPlugin plugin(1, nullptr, nullptr, 0);
  struct Row {
    const char* request;
    const char* error;
  };
  // "/x" need not exist, because the host is checked before the file. The notes array has one
  // entry so that it is not refused as empty. ping is not a local command, so its error comes from
  // the relay.
  const Row rows[] = {
      {R"({"type":"load_audio_clip","id":"1","params":{"path":"/x"}})", "Host interface not available"},
      {R"({"type":"preview_key","id":"2","params":{"vk":65}})", "Host not available"},
      {R"({"type":"write_notes","id":"3","params":{"notes":[{}]}})", "Host interface not available"},
      {R"({"type":"ping","id":"4"})", "Failed to send SysEx to controller script"},
  };
  for (const Row& row : rows) {
    handle_request(plugin, RingEntry{row.request, 0});
    const auto reply = plugin.replies().pop();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(json::parse(reply->text)["result"]["error"], row.error) << row.request;
  }
}

// Both names must give the same count and the same bytes to the host. The notes are incomplete,
// and one has a pitch above MIDI's 127, yet both are counted.
TEST_F(LocalCommands, WriteNotesAndAddNotesAreOneCommand) {
  const json params = json::parse(R"({"notes":[{"start":1},{"pitch":140}],"clear_first":true})");
  EXPECT_EQ(run("write_notes", params)["result"], (json{{"notes_written", 2}}));
  EXPECT_EQ(run("add_notes", params)["result"], (json{{"notes_written", 2}}));
  const auto calls = host.calls_with_id(FHD_AddNotesToPR);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].payload, calls[1].payload);
  EXPECT_EQ(run("write_notes", json{{"notes", json::array()}})["result"],
            (json{{"error", "Empty notes array"}, {"notes_written", 0}}));
}

// Names differing in case or length are not local: they go to the relay.
TEST_F(LocalCommands, NamesMatchExactly) {
  // This error text is made by the relay, so seeing it shows that the local table did not match.
  EXPECT_EQ(run("Write_Notes", json::object())["result"]["error"], "Unknown command type: Write_Notes");
  EXPECT_EQ(run("write_notes2", json::object())["result"]["error"], "Unknown command type: write_notes2");
#if !VELARION_BRIDGE_DIAGNOSTICS
  EXPECT_EQ(run("probe_single", json{{"fhd_id", 1}})["result"]["error"], "Unknown command type: probe_single");
  EXPECT_EQ(run("probe_dispatcher", json::object())["result"]["error"], "Unknown command type: probe_dispatcher");
#endif
}

// A wrong type must become an ordinary error reply with the request's id, whether it is in a
// top-level parameter, inside a note, or params itself is not an object.
TEST_F(LocalCommands, WrongParameterTypesAnswerWithAnError) {
  const json rows[] = {
      {{"type", "load_audio_clip"}, {"params", {{"path", 5}}}},
      {{"type", "preview_key"}, {"params", {{"vk", "A"}}}},
      {{"type", "preview_key"}, {"params", {{"vk", 65}, {"down", 1}}}},
      {{"type", "preview_key"}, {"params", "text"}},
      {{"type", "write_notes"}, {"params", {{"notes", {{{"start", "soon"}}}}}}},
      {{"type", "write_notes"}, {"params", {{"notes", {json::object()}}, {"target", nullptr}}}},
  };
  // Each row is copied because the id is added to it before sending.
  for (json request : rows) {
    request["id"] = "w";
    const json r = answer(request);
    EXPECT_EQ(r["status"], "error") << request;
    EXPECT_EQ(r["id"], "w");
    EXPECT_TRUE(r["result"]["error"].is_string());
  }
  // The badly typed note requests must be refused before anything is handed to the host.
  EXPECT_TRUE(host.calls_with_id(FHD_AddNotesToPR).empty());
}

}  // namespace
}  // namespace velarion
