/*
 * Runs the dispatcher probes and the guarded memory reads against a fake host. The fixture sends
 * JSON requests through handle_request and pops the reply from the plug-in's queue, so request
 * parsing, probing and reply encoding are checked together; the name tables, the guard and the
 * reads are also called directly. Results and hooks have to be set on the fake host before the
 * request that should meet them.
 */
#include "diagnostics.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "fake_host.h"
#include "request_protocol.h"
#include "velarion_plugin.h"

namespace velarion {
namespace {

using test_host::DispatchCall;
using test_host::HostFault;

// Non-zero, so a probe takes it as an address and tries to read it, and low enough to lie outside
// mapped memory, so that read fails.
constexpr std::uintptr_t kUnmapped = 0x10;

std::intptr_t address_of(const void* p) { return reinterpret_cast<std::intptr_t>(p); }

class Diagnostics : public ::testing::Test {
 protected:
  // The reply is popped right after handle_request, so it must already be queued when that call
  // returns. With no reply the expectation fails and a null json comes back.
  json run(const std::string& type, const json& params) {
    handle_request(*plugin, RingEntry{json{{"type", type}, {"id", "d"}, {"params", params}}.dump(), 0});
    const auto reply = plugin->replies().pop();
    EXPECT_TRUE(reply.has_value());
    return reply ? json::parse(reply->text) : json();  // throws if not valid JSON
  }

  bool called(std::intptr_t id) const { return !host.calls_with_id(id).empty(); }

  // Declared before the plug-in, which holds a pointer to it: members are destroyed in reverse
  // order, so the host outlives the plug-in.
  test_host::FakeHost host;
  std::unique_ptr<VelarionPlugin> plugin = std::make_unique<VelarionPlugin>(3, &host, nullptr, 0);
};

TEST(DiagnosticNames, Tables) {
  const std::pair<std::int32_t, const char*> fhd[] = {
      {0, "FHD_ParamMenu"},           {17, "FHD_AddNotesToPR"}, {41, "FHD_SendSysEx"},
      {67, "FHD_UpdateStealKBFocus"}, {68, "FHD_UNKNOWN_68"},   {69, "FHD_GetPluginMenuMode"},
      {87, "FHD_PresetSelected"},     {88, "FHD_UNKNOWN_88"},   {-3, "FHD_UNKNOWN_-3"}};
  for (const auto& [id, name] : fhd) EXPECT_EQ(fhd_name(id), name);
  // Searching backwards from position 0 can match only a prefix, so npos means id 26 has a real
  // name without fixing which one.
  EXPECT_EQ(fhd_name(26).rfind("FHD_UNKNOWN", 0), std::string::npos);
  EXPECT_EQ(ci_name(0), "CI_TrackName");
  EXPECT_EQ(ci_name(12), "CI_TrackMaxSendLevel");
  EXPECT_EQ(ci_name(13), "CI_UNKNOWN_13");
}

TEST_F(Diagnostics, DispatcherSweepSkipsActingIdsAndCatchesFaults) {
  host.set_result(100, 5);
  host.set_hook(120, [](const DispatchCall&) -> std::intptr_t { throw std::runtime_error("boom"); });
  const json r = run("probe_dispatcher", json::object());
  ASSERT_EQ(r["status"], "ok");
  const json& result = r["result"];
  EXPECT_EQ(result["fhd_range"], (json{{"min", 0}, {"max", 300}}));
  EXPECT_EQ(result["ci_range"], (json{{"min", 0}, {"max", 50}}));
  // The default sweep must never send these ids because they act on the host: 17 adds notes, 41
  // sends SysEx, 42 loads a clip and 65 previews a key.
  for (const std::intptr_t id : {17, 19, 26, 41, 42, 65}) EXPECT_FALSE(called(id)) << id;
  EXPECT_TRUE(called(2));
  EXPECT_TRUE(called(68));
  EXPECT_TRUE(called(300));
  EXPECT_FALSE(called(301));
  // Keyed by id because the sweep leaves entries out, so an array position does not tell the id.
  json by_id;
  for (const json& e : result["fhd_probe"]) by_id[std::to_string(e["id"].get<int>())] = e;
  // A known id is listed even when it answers 0. An unknown one appears only with a non-zero
  // answer, like 100, or a crash, like 120.
  EXPECT_EQ(by_id["2"], (json{{"id", 2}, {"name", "FHD_EditorResized"}, {"result", 0}, {"known", true}}));
  EXPECT_EQ(by_id["100"], (json{{"id", 100}, {"name", "FHD_UNKNOWN_100"}, {"result", 5}, {"known", false}}));
  EXPECT_EQ(by_id["120"]["crashed"], true);
  EXPECT_EQ(by_id["120"]["note"], "AV caught by SEH - this ID expects pointer args");
  EXPECT_FALSE(by_id.contains("68"));  // called, but answered 0
  EXPECT_EQ(result["note"],
            "IDs with side effects were skipped for safety. Non-zero results on unknown IDs are interesting.");
}

TEST_F(Diagnostics, ContextInfoPathAndProjectSweeps) {
  static const char kPath[] = "/home/user/FL Studio/Projects\xFF";  // not valid UTF-8
  static const char16_t kTitle[] = u"Song \u00e9t\u00e9";
  host.set_hook(FHD_GetContextInfo, [](const DispatchCall& c) -> std::intptr_t {
    if (c.index == 15) return 9;
    if (c.index == 21) throw std::runtime_error("bad");
    return 0;
  });
  host.set_hook(FHD_GetPath, [](const DispatchCall& c) -> std::intptr_t {
    if (c.index == 3) return address_of(kPath);
    if (c.index == 4) return static_cast<std::intptr_t>(kUnmapped);
    if (c.index == 5) throw std::runtime_error("bad");
    return 0;
  });
  // The three fields come from indexes 0, 1 and 4, and each takes a different path: a readable
  // 16-bit title, a throwing call and an unmapped address.
  host.set_hook(FHD_GetProjectInfo, [](const DispatchCall& c) -> std::intptr_t {
    if (c.index == 0) return address_of(kTitle);
    if (c.index == 1) throw std::runtime_error("bad");
    if (c.index == 4) return static_cast<std::intptr_t>(kUnmapped);
    return 0;
  });
  // A minimum above the maximum gives an empty sweep and is echoed unchanged, while ci_max 200 is
  // cut to 100.
  const json result = run("probe_dispatcher", {{"fhd_min", 5}, {"fhd_max", 2}, {"ci_max", 200}})["result"];
  EXPECT_EQ(result["fhd_probe"], json::array());
  EXPECT_EQ(result["fhd_range"], (json{{"min", 5}, {"max", 2}}));
  EXPECT_EQ(result["ci_range"], (json{{"min", 0}, {"max", 100}}));

  std::vector<int> ci_ids;
  for (const json& e : result["ci_probe"]) ci_ids.push_back(e["id"]);
  std::vector<int> expected_ci{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 20, 21};
  EXPECT_EQ(ci_ids, expected_ci);
  EXPECT_EQ(result["ci_probe"][13], (json{{"id", 14}, {"name", "CI_UNKNOWN_14"}, {"result", 9}, {"known", false}}));
  EXPECT_EQ(result["ci_probe"][16]["crashed"], true);

  // Indexes that answered 0 are left out, so only 3, 4 and 5 remain.
  ASSERT_EQ(result["path_probe"].size(), 3u);
  EXPECT_EQ(result["path_probe"][0]["gp_index"], 3);
  // Only the prefix is compared, which leaves open how the invalid last byte is replaced.
  EXPECT_EQ(result["path_probe"][0]["path"].get<std::string>().rfind("/home/user/FL Studio/Projects", 0), 0u);
  EXPECT_EQ(result["path_probe"][1], (json{{"gp_index", 4}, {"path", "<unreadable>"}}));
  EXPECT_EQ(result["path_probe"][2], (json{{"gp_index", 5}, {"error", "AV"}}));
  EXPECT_EQ(result["project_info"], (json{{"title", "Song ?t?"}, {"author", "<AV>"}, {"filename", "<unreadable>"}}));
}

TEST_F(Diagnostics, ProbeSingle) {
  EXPECT_EQ(run("probe_single", json::object())["result"], (json{{"error", "Missing 'fhd_id' parameter"}}));
  // A negative id counts as missing, whereas 0 is a valid id, as the next request shows.
  EXPECT_EQ(run("probe_single", {{"fhd_id", -1}})["result"], (json{{"error", "Missing 'fhd_id' parameter"}}));

  host.set_result(0, 255);
  // Any non-zero result is tried as a string address. Here 255 is not readable, so the call
  // succeeds and only the string is marked.
  EXPECT_EQ(run("probe_single", {{"fhd_id", 0}, {"index", 4}, {"value", -7}, {"read_ansi", true}})["result"],
            (json{{"fhd_id", 0},
                  {"index", 4},
                  {"value", -7},
                  {"result", 255},
                  {"result_hex", "0x00000000000000FF"},
                  {"crashed", false},
                  {"string_value", "<unreadable>"}}));
  host.set_result(50, -1);
  EXPECT_EQ(run("probe_single", {{"fhd_id", 50}})["result"]["result_hex"], "0xFFFFFFFFFFFFFFFF");
  host.set_result(51, 0);
  // A zero result means there is no string, so the field is absent instead of unreadable.
  EXPECT_FALSE(run("probe_single", {{"fhd_id", 51}, {"read_ansi", true}})["result"].contains("string_value"));

  static const std::string long_text(600, 'L');
  host.set_result(52, address_of(long_text.c_str()));
  const json both = run("probe_single", {{"fhd_id", 52}, {"read_ansi", true}, {"read_wide", true}})["result"];
  // The 600 characters are cut to 511, which with the terminator fills a 512-byte buffer.
  EXPECT_EQ(both["string_value"], std::string(511, 'L'));
  EXPECT_TRUE(both["wstring_value"].is_string());

  // Throws an int, so a guard that caught only std::exception would miss it.
  host.set_hook(53, [](const DispatchCall&) -> std::intptr_t { throw 1; });
  const json crashed = run("probe_single", {{"fhd_id", 53}, {"read_ansi", true}})["result"];
  EXPECT_EQ(crashed["crashed"], true);
  EXPECT_EQ(crashed["result"], 0);
  EXPECT_FALSE(crashed.contains("string_value"));
}

// A host whose dispatcher really faults (a bad read, a division by zero, an illegal
// instruction) is reported as crashed, and the plug-in and its host go on: the same id
// faults again on the next call and is caught again, and other ids answer as before.
TEST_F(Diagnostics, RealFaultsInsideTheHostAreCaught) {
  const std::pair<std::intptr_t, HostFault> faulting[] = {
      {140, HostFault::access}, {141, HostFault::divide}, {142, HostFault::illegal}};
  for (const auto& [id, fault] : faulting) {
    // The init-capture copies the value, since C++17 does not let a lambda capture a structured
    // binding by its plain name.
    host.set_hook(id, [fault = fault](const DispatchCall&) { return test_host::raise_host_fault(fault); });
  }
  host.set_result(143, 9);
  // The second round proves that the guard recovers fully: on Linux, a fault signal left blocked
  // after the first jump would end the process.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [id, fault] : faulting) {
      const json r = run("probe_single", {{"fhd_id", id}, {"read_ansi", true}})["result"];
      EXPECT_EQ(r["crashed"], true) << id;
      EXPECT_EQ(r["result"], 0) << id;
      EXPECT_FALSE(r.contains("string_value")) << id;
    }
  }
  // Of the five ids, 139 is unknown and answers 0, so four entries remain.
  const json sweep = run("probe_dispatcher", {{"fhd_min", 139}, {"fhd_max", 143}, {"ci_max", 0}})["result"];
  std::vector<json> entries(sweep["fhd_probe"].begin(), sweep["fhd_probe"].end());
  ASSERT_EQ(entries.size(), 4u) << sweep.dump();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i]["id"], 140 + i);
    EXPECT_EQ(entries[i]["crashed"], true);
    EXPECT_EQ(entries[i]["note"], "AV caught by SEH - this ID expects pointer args");
  }
  EXPECT_EQ(entries[3], (json{{"id", 143}, {"name", "FHD_UNKNOWN_143"}, {"result", 9}, {"known", false}}));
  EXPECT_EQ(run("probe_single", {{"fhd_id", 143}})["result"]["result"], 9);
}

// Faults outside a guarded call are not the guard's: they still end the process.
TEST(DiagnosticsDeathTest, AFaultOutsideAGuardedCallStillEndsTheProcess) {
  test_host::FakeHost host;
  host.set_result(1, 1);
  EXPECT_FALSE(guarded_dispatch(&host, 1, 1, 0, 0).crashed);  // the handlers are in place
  // The death test runs the fault in a child process, and the empty pattern accepts any output.
  EXPECT_DEATH(test_host::raise_host_fault(HostFault::access), "");
}

TEST_F(Diagnostics, ProbesNeedAHostAndWellTypedParameters) {
  VelarionPlugin hostless(1, nullptr, nullptr, 0);
  for (const char* type : {"probe_dispatcher", "probe_single"}) {
    handle_request(hostless, RingEntry{json{{"type", type}, {"id", "h"}, {"params", {{"fhd_id", 1}}}}.dump(), 0});
    EXPECT_EQ(json::parse(hostless.replies().pop()->text)["result"]["error"], "Host interface not available");
  }
  // A wrongly typed value fails the whole request, unlike a missing fhd_id, which is reported
  // inside the result.
  EXPECT_EQ(run("probe_dispatcher", {{"fhd_min", "zero"}})["status"], "error");
  EXPECT_EQ(run("probe_single", {{"fhd_id", 1}, {"read_ansi", 1}})["status"], "error");
}

// A string that ends just before an unmapped page is read whole; one that runs
// into it is reported unreadable instead of faulting.
TEST(GuardedReads, StopAtUnmappedMemory) {
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* pages =
      static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  // Unmapping the second page guarantees a gap directly after the first.
  ASSERT_EQ(::munmap(pages + page, page), 0);
  char* end = pages + page;
  std::memcpy(end - 4, "abc", 4);
  char buffer[512];
  EXPECT_EQ(read_ansi_guarded(reinterpret_cast<std::uintptr_t>(end - 4), buffer, 512), 3);
  EXPECT_STREQ(buffer, "abc");
  // This overwrites the terminator, so the read runs on into the gap.
  std::memset(end - 4, 'z', 4);
  EXPECT_EQ(read_ansi_guarded(reinterpret_cast<std::uintptr_t>(end - 4), buffer, 512), -1);
  EXPECT_STREQ(buffer, "");
  // Capacity 3 allows two characters, so the read ends before the gap and succeeds.
  EXPECT_EQ(read_ansi_guarded(reinterpret_cast<std::uintptr_t>(end - 4), buffer, 3), 2);
  EXPECT_STREQ(buffer, "zz");
  ::munmap(pages, page);
}

}  // namespace
}  // namespace velarion
