// Updates driven from the page, as the update banner drives them: the program runs from an
// installation laid out as <root>/versions/<version> with `current` leading there, the
// release feed and artifact come from a host on loopback, and the fixture page calls the
// updater and reports to the recording server on the engine's port (so these tests hold the
// fixed-port lock and run under xvfb-run, with the other window pages).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app_harness.h"
#include "appconfig/build_settings.h"
#include "fixture.h"
#include "updater/version_order.h"
#include "ws_recorder.h"

namespace velarion::desktop::testing {
namespace window_update_test {
namespace {

namespace fs = std::filesystem;
namespace up = updater::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Every version is derived from the running one.
const std::string kRunning(appconfig::kAppVersion);

std::string Derive(long major, long minor, long patch) {
  auto v = updater::ReadVersion(kRunning);
  return std::to_string(static_cast<long>(v->major) + major) + "." +
         std::to_string(static_cast<long>(v->minor) + minor) + "." +
         std::to_string(static_cast<long>(v->patch) + patch);
}
const std::string kNewer = Derive(0, 1, -static_cast<long>(updater::ReadVersion(kRunning)->patch));
const std::string kOtherNewer = Derive(0, 0, 5);
const std::string kLower = updater::ReadVersion(kRunning)->major > 0 ? Derive(-1, 0, 0) : std::string("0.0.0-0");

std::string Comment(const std::string& version) { return "velarion " + version + " linux-x86_64"; }

bool HasDisplay() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

std::string Err(const json& answer) { return answer.contains("err") ? answer["err"].get<std::string>() : "<ok>"; }

std::string ExeOf(int pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// A release host, a signing key and an installation of the running version whose program
// is the built velarion_app.
struct Release {
  up::TempDir dir;
  up::SigningKey key = up::MakeKey(dir / "key");
  up::Installation inst = up::MakeInstallation(dir / "root", kRunning, VELARION_APP);
  std::unique_ptr<up::HttpServer> host = std::make_unique<up::HttpServer>();

  void Publish(const std::string& version, const std::string& artifact, const std::string& signature) {
    json feed = {{"version", version},
                 {"notes", "Notes of " + version},
                 {"pub_date", "2026-12-01T10:00:00Z"},
                 {"platforms", {{"linux-x86_64", {{"url", host->Url("/artifact.tar.gz")}, {"signature", signature}}}}}};
    host->Route("/latest.json", {200, feed.dump()});
    host->Route("/artifact.tar.gz", {200, artifact});
  }

  int ArtifactRequests() {
    int n = 0;
    for (const auto& r : host->Requests()) n += r == "/artifact.tar.gz";
    return n;
  }

  Env env() {
    return {{"VELARION_GO_BINARY", FAKE_ENGINE},
            {"VELARION_TEST_UPDATE_FEED", host->Url("/latest.json")},
            {"VELARION_TEST_UPDATE_PUBKEY", key.public_base64()}};
  }

  std::string current() { return fs::read_symlink(inst.root + "/current").string(); }
};

json Hello(WsRecorder& server, const std::string& window) {
  auto hello = server.WaitFor(
      [&](const json& m) { return m.value("type", "") == "hello" && m.value("window", "") == window; }, 30s);
  return hello.value_or(json());
}

// The page starts the engine child; the recorder lets go of the engine's port meanwhile.
int StartEngine(WsRecorder& server) {
  server.StopListening();
  json started = server.Call("main", {{"cmd", "start_server"}});
  server.Listen();
  EXPECT_TRUE(started.contains("ok")) << started.dump();
  return started.value("ok", json(0)).is_number() ? started["ok"].get<int>() : 0;
}

std::vector<json> ProgressEvents(WsRecorder& server, const std::string& window,
                                 const std::string& name = "update-progress") {
  std::vector<json> out;
  for (const json& m : server.Messages()) {
    if (m.value("type", "") == "event" && m.value("window", "") == window && m["detail"].value("event", "") == name) {
      out.push_back(m["detail"]["payload"]);
    }
  }
  return out;
}

int Hellos(WsRecorder& server, const std::string& window) {
  int n = 0;
  for (const json& m : server.Messages()) n += m.value("type", "") == "hello" && m.value("window", "") == window;
  return n;
}

TEST(WindowPage, UpdateInstallsTheSignedReleaseAndRestartsIntoIt) {
  if (!HasDisplay()) GTEST_SKIP() << "needs a display (runs under xvfb-run)";
  Release r;
  // The new release's program is the application itself, so the restarted process shows its
  // page again; its size makes several progress events.
  std::vector<up::ArchiveEntry> entries = up::ReleaseEntries(kNewer, "new");
  entries[2].content = up::ReadFile(VELARION_APP);
  std::string artifact = up::MakeTarGz(entries);
  r.Publish(kNewer, artifact, up::Sign(r.key, artifact, Comment(kNewer)));

  WsRecorder server(9876);
  AppHarness app(r.env(), {}, r.inst.root + "/current/bin/velarion_app");
  ASSERT_FALSE(Hello(server, "main").is_null()) << app.process().Stderr();
  // The overlay's page exists once the overlay is opened; it must hear none of main's progress.
  ASSERT_TRUE(
      server.Call("main", {{"cmd", "plugin:window|show"}, {"args", {{"label", "setup-overlay"}}}}).contains("ok"));
  ASSERT_FALSE(Hello(server, "setup-overlay").is_null()) << app.process().Stderr();
  int engine = StartEngine(server);
  ASSERT_GT(engine, 0);

  json offer = server.Call("main", {{"cmd", "plugin:updater|check"}});
  ASSERT_TRUE(offer.contains("ok")) << offer.dump();
  EXPECT_EQ(offer["ok"],
            json({{"version", kNewer}, {"notes", "Notes of " + kNewer}, {"pub_date", "2026-12-01T10:00:00Z"}}));

  json done = server.Call(
      "main", {{"cmd", "plugin:updater|download_and_install"}, {"args", {{"onEvent", "updater-progress-1"}}}}, 60s);
  ASSERT_TRUE(done.contains("ok")) << done.dump() << app.process().Stderr();
  EXPECT_EQ(done["ok"], json(nullptr));
  ASSERT_TRUE(server.WaitFor(
      [](const json& m) {
        return m.value("type", "") == "event" && m["detail"].value("event", "") == "update-progress" &&
               m["detail"]["payload"].value("event", "") == "Finished";
      },
      10s));
  std::vector<json> events = ProgressEvents(server, "main");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), json({{"event", "Started"}, {"total", artifact.size()}}));
  EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
  uint64_t sum = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].value("event", ""), "Progress") << events[i].dump();
    sum += events[i].value("chunk", uint64_t{0});
  }
  EXPECT_EQ(sum, artifact.size());
  EXPECT_GT(events.size(), 3u) << "one Progress event for the whole file";
  // Only the calling window hears the progress.
  EXPECT_TRUE(ProgressEvents(server, "setup-overlay").empty());
  // The same steps on the channel the page named, in the form the interface's store reads.
  std::vector<json> channel = ProgressEvents(server, "main", "updater-progress-1");
  ASSERT_EQ(channel.size(), events.size());
  EXPECT_EQ(channel.front(), json({{"event", "Started"}, {"data", {{"contentLength", artifact.size()}}}}));
  EXPECT_EQ(channel[1], json({{"event", "Progress"}, {"data", {{"chunkLength", events[1]["chunk"]}}}}));
  EXPECT_EQ(channel.back(), json({{"event", "Finished"}}));

  EXPECT_EQ(r.current(), "versions/" + kNewer);
  EXPECT_TRUE(fs::exists(r.inst.root + "/versions/" + kRunning + "/bin/velarion_app"));
  for (const auto& e : fs::directory_iterator(r.inst.root + "/versions")) {
    std::string name = e.path().filename().string();
    EXPECT_TRUE(name == kRunning || name == kNewer) << name;
  }
  EXPECT_TRUE(ProcessAlive(engine));

  // The restart stops the engine, then the same process runs the new release's program.
  ASSERT_TRUE(server.Send("main", {{"id", 100}, {"cmd", "plugin:process|restart"}}));
  ASSERT_TRUE(WaitUntil([&] { return Hellos(server, "main") >= 2; }, 60s)) << app.process().Stderr();
  EXPECT_FALSE(ProcessAlive(engine));
  EXPECT_EQ(ExeOf(app.process().pid()),
            fs::canonical(r.inst.root + "/versions/" + kNewer + "/bin/velarion_app").string());
  // The restart itself never answers: the process that would have was replaced.
  EXPECT_FALSE(server.WaitFor([](const json& m) { return m.value("id", -1) == 100; }, 0ms));

  app.process().Signal(SIGTERM);
  EXPECT_EQ(app.process().Wait(20s), 0) << app.process().Stderr();
}

TEST(WindowPage, UpdateRefusalsLeaveTheInstallationAsItWas) {
  if (!HasDisplay()) GTEST_SKIP() << "needs a display (runs under xvfb-run)";
  Release r;
  WsRecorder server(9876);
  AppHarness app(r.env(), {}, r.inst.root + "/current/bin/velarion_app");
  ASSERT_FALSE(Hello(server, "main").is_null()) << app.process().Stderr();
  int engine = StartEngine(server);
  ASSERT_GT(engine, 0);
  auto call = [&](const std::string& cmd, json args = json::object()) {
    return server.Call("main", {{"cmd", cmd}, {"args", args}}, 30s);
  };

  // Nothing newer on offer: nothing pending, and a page naming an address changes nothing.
  std::string small = up::MakeTarGz(up::ReleaseEntries(kNewer, "new"));
  for (const std::string& version : {kRunning, kLower, kNewer}) {
    SCOPED_TRACE(version);
    r.Publish(version, small, up::Sign(r.key, small, Comment(version)));
    if (version == kNewer) r.host->Route("/latest.json", {204, ""});
    json offer = call("plugin:updater|check");
    EXPECT_EQ(offer, json({{"id", offer["id"]}, {"ok", nullptr}})) << offer.dump();
    EXPECT_EQ(Err(call("plugin:updater|download_and_install")), "No update pending");
    EXPECT_EQ(Err(call("plugin:updater|download_and_install", {{"url", r.host->Url("/artifact.tar.gz")}})),
              "No update pending");
  }
  EXPECT_EQ(r.ArtifactRequests(), 0);

  up::SigningKey other = up::MakeKey(r.dir / "other");
  std::string altered = small;
  altered[altered.size() / 2] ^= 0x20;
  auto evil_entries = up::ReleaseEntries(kNewer, "new");
  evil_entries.insert(evil_entries.begin() + 3, {"../evil", "evil"});
  std::string evil = up::MakeTarGz(evil_entries);
  struct Row {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;
  };
  const Row rows[] = {
      {"one byte changed", altered, up::Sign(r.key, small, Comment(kNewer)),
       "Update signature check failed: the signature does not match the file"},
      {"signed by another key", small, up::Sign(other, small, Comment(kNewer)),
       "Update signature check failed: the file was signed with another key"},
      {"signed for another version", small, up::Sign(r.key, small, Comment(kOtherNewer)),
       "Update signature check failed: the signed release is \"" + Comment(kOtherNewer) + "\", not \"" +
           Comment(kNewer) + "\""},
      {"archive entry ../evil, validly signed", evil, up::Sign(r.key, evil, Comment(kNewer)),
       "Update install failed: the archive entry \"../evil\" leads out of the version folder"},
  };
  auto before = up::Snapshot(r.inst.root);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    r.Publish(kNewer, row.served, row.signature);
    json offer = call("plugin:updater|check");
    ASSERT_EQ(offer.value("ok", json()).value("version", ""), kNewer) << offer.dump();
    EXPECT_EQ(Err(call("plugin:updater|download_and_install")), row.error);
    EXPECT_EQ(up::Snapshot(r.inst.root), before);
    EXPECT_FALSE(up::FindsName(r.dir.path(), "evil"));
    EXPECT_TRUE(ProcessAlive(engine));
  }

  // A legacy signature (over the file itself) installs like the default one.
  r.Publish(kNewer, small, up::Sign(r.key, small, Comment(kNewer), true));
  json offer = call("plugin:updater|check");
  ASSERT_EQ(offer.value("ok", json()).value("version", ""), kNewer) << offer.dump();
  json done = call("plugin:updater|download_and_install");
  EXPECT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_EQ(r.current(), "versions/" + kNewer);

  // A feed nobody answers is an error, not "no update".
  r.host.reset();
  std::string unreachable = Err(call("plugin:updater|check"));
  EXPECT_EQ(unreachable.rfind("Update check failed: ", 0), 0u) << unreachable;
  EXPECT_EQ(Err(call("plugin:updater|download_and_install")), "No update pending");
  EXPECT_TRUE(ProcessAlive(engine));

  app.process().Signal(SIGTERM);
  EXPECT_EQ(app.process().Wait(20s), 0) << app.process().Stderr();
  EXPECT_FALSE(ProcessAlive(engine));
}

TEST(WindowPage, UpdateRefusedFromTheBuildTree) {
  if (!HasDisplay()) GTEST_SKIP() << "needs a display (runs under xvfb-run)";
  Release r;
  std::string small = up::MakeTarGz(up::ReleaseEntries(kNewer, "new"));
  r.Publish(kNewer, small, up::Sign(r.key, small, Comment(kNewer)));
  WsRecorder server(9876);
  AppHarness app(r.env(), {});
  ASSERT_FALSE(Hello(server, "main").is_null()) << app.process().Stderr();
  json offer = server.Call("main", {{"cmd", "plugin:updater|check"}});
  ASSERT_EQ(offer.value("ok", json()).value("version", ""), kNewer) << offer.dump();
  std::string refused = Err(server.Call("main", {{"cmd", "plugin:updater|download_and_install"}}));
  EXPECT_EQ(refused.rfind("This installation cannot update itself: ", 0), 0u) << refused;
  EXPECT_EQ(r.ArtifactRequests(), 0);

  app.process().Signal(SIGTERM);
  EXPECT_EQ(app.process().Wait(20s), 0) << app.process().Stderr();
}

}  // namespace
}  // namespace window_update_test
}  // namespace velarion::desktop::testing
