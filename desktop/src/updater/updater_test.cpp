/*
 * Exercises the updater against a loopback server, signatures made for each case and an
 * installation in a temporary folder, then compares the answers with the files on disk and the
 * requests the server saw. Flow ties these pieces together: a test publishes a release, builds a
 * service from Settings() and sends it commands, with a check before a download or install. Flow's
 * exec only records its arguments, while the UpdaterRestart tests run a child process that really
 * replaces itself. Versions are computed from the running one, so the tests hold when that
 * changes.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <set>

#include "appconfig/build_settings.h"
#include "fixture.h"
#include "updater/version_order.h"

namespace velarion::desktop::updater {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::Base64;
using testing::Child;
using testing::FindsName;
using testing::HttpServer;
using testing::Installation;
using testing::MakeInstallation;
using testing::MakeKey;
using testing::MakeTarGz;
using testing::ReleaseEntries;
using testing::Sign;
using testing::SigningKey;
using testing::Snapshot;
using testing::TempDir;
using testing::WriteFile;

// Every version the tests use is derived from the running one.
const std::string kRunning(appconfig::kAppVersion);

// Adds the offsets to the running version's three numbers and drops a pre-release tag. The casts
// to long let an offset be negative. It reads kRunning, which must stay defined above the
// constants below because they are initialized from top to bottom.
std::string Derive(long major, long minor, long patch) {
  auto v = ReadVersion(kRunning);
  return std::to_string(static_cast<long>(v->major) + major) + "." +
         std::to_string(static_cast<long>(v->minor) + minor) + "." +
         std::to_string(static_cast<long>(v->patch) + patch);
}
// The next minor version with the patch cancelled to zero: 1.4.2 gives 1.5.0.
const std::string kNewer = Derive(0, 1, -static_cast<long>(ReadVersion(kRunning)->patch));
// Newer than the running version but below kNewer: 1.4.2 gives 1.4.7, under 1.5.0. The downgrade
// test depends on this order.
const std::string kOtherNewer = Derive(0, 0, 5);
// With a major version of 0 there is nothing to subtract, so the lowest semantic version of all,
// 0.0.0-0, is used.
const std::string kLower = ReadVersion(kRunning)->major > 0 ? Derive(-1, 0, 0) : std::string("0.0.0-0");

// The trusted comment a release must be signed with. It has to equal, character for character, the
// text the download builds from the offer and the platform key.
std::string Comment(const std::string& version) { return "velarion " + version + " linux-x86_64"; }

// Collects progress payloads. The sink keeps a pointer to this object, which must outlive the
// call. It is filled on the updater's thread, but Call returns only after the command is done, so
// a test may read `seen` afterwards without a lock.
struct Events {
  std::vector<Json> seen;
  EventSink sink() {
    return [this](const std::string& name, const Json& payload) {
      EXPECT_EQ(name, "update-progress");
      seen.push_back(payload);
    };
  }
};

// An installation of the running version, a signing key and a release host on loopback.
class Flow {
 public:
  // dir_ is declared first because the installation and the key are made inside it, and so it is
  // also destroyed last.
  Flow() : inst_(MakeInstallation(dir_ / "root", kRunning)), key_(MakeKey(dir_ / "key")) {}

  // Each call gives separate settings for the same installation, so that several services can
  // share it as several windows would. The exec function points back to this Flow, which therefore
  // has to outlive the service.
  UpdaterSettings Settings() {
    UpdaterSettings s;
    s.feed_url = server_.Url("/latest.json");
    s.public_key = key_.public_base64();
    s.running_version = kRunning;
    // The test server speaks plain http, which the fetch policy refuses without this.
    s.fetch.allow_loopback_http = true;
    s.exe_path = inst_.program();
    // The program is started through `current`, while exe_path above is the real path under
    // versions, as /proc/self/exe would give it.
    s.argv = {inst_.root + "/current/bin/velarion_app", "--flag"};
    s.exec = [this](const std::string& path, const std::vector<std::string>& argv) {
      exec_path_ = path;
      exec_argv_ = argv;
      // A real exec returns only on failure, so the recorder reports one; the service then
      // answers, and the test can look at what was recorded.
      return ENOENT;
    };
    return s;
  }

  // The feed offering `version` with `signature`, and `artifact` at its address.
  void Publish(const std::string& version, const std::string& artifact, const std::string& signature) {
    // The signature is a separate argument and isn't checked against the artifact, which lets a
    // test publish a pair that doesn't match.
    Json feed = {
        {"version", version},
        {"notes", "Notes of " + version},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", server_.Url("/artifact.tar.gz")}, {"signature", signature}}}}}};
    // Tests call Publish again to change the offer, so these replies have to replace the earlier
    // ones for the same paths.
    server_.Route("/latest.json", {200, feed.dump()});
    server_.Route("/artifact.tar.gz", {200, artifact});
  }

  // Lets a test prove that a refused command never asked for the file, or that a good one asked
  // once.
  int ArtifactRequests() {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r == "/artifact.tar.gz";
    return n;
  }

  TempDir dir_;
  Installation inst_;
  SigningKey key_;
  HttpServer server_;
  std::string exec_path_;
  std::vector<std::string> exec_argv_;
};

// Runs the whole path for both signature forms, since minisign can sign either the file itself or
// its hash.
TEST(Updater, InstallsASignedReleaseAndReportsProgress) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "hashed signature");
    Flow f;
    // Large enough for several progress events; random bytes don't compress.
    std::vector<ArchiveEntry> entries = ReleaseEntries(kNewer, "new");
    // 300 KiB holds four whole progress steps of 64 KiB and a rest of 44 KiB.
    std::string blob(300 * 1024, '\0');
    // The fixed seed gives the same bytes on every run.
    std::mt19937 noise(7);
    for (char& c : blob) c = static_cast<char>(noise());
    entries.push_back({kNewer + "/share/velarion/blob", blob});
    std::string artifact = MakeTarGz(entries);
    f.Publish(kNewer, artifact, Sign(f.key_, artifact, Comment(kNewer), legacy));
    // Put there to be pruned by the install.
    fs::create_directories(f.dir_ / "root/versions/0.0.1/bin");  // older than both kept versions

    UpdaterService service(f.Settings());
    auto offer = service.Call("plugin:updater|check");
    ASSERT_TRUE(offer.ok()) << offer.error();
    // Compares the whole answer, so the download address and the signature showing up in it would
    // fail the test.
    EXPECT_EQ(*offer,
              Json({{"version", kNewer}, {"notes", "Notes of " + kNewer}, {"pub_date", "2026-12-01T10:00:00Z"}}));

    Events events;
    auto done = service.Call("plugin:updater|download_and_install", Json::object(), events.sink());
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(*done, Json(nullptr));
    // The least possible is one Started, one Progress and one Finished.
    ASSERT_GE(events.seen.size(), 3u);
    EXPECT_EQ(events.seen.front(), Json({{"event", "Started"}, {"total", artifact.size()}}));
    EXPECT_EQ(events.seen.back(), Json({{"event", "Finished"}}));
    uint64_t sum = 0;
    // Skips the first and the last event; those between must all be Progress and add up to the
    // file's size, the rest below a full step included.
    for (size_t i = 1; i + 1 < events.seen.size(); ++i) {
      EXPECT_EQ(events.seen[i]["event"], "Progress");
      sum += events.seen[i]["chunk"].get<uint64_t>();
    }
    EXPECT_EQ(sum, artifact.size());
    EXPECT_GT(events.seen.size(), 4u) << "a 300 KiB download reports more than one chunk";

    EXPECT_EQ(fs::read_symlink(f.dir_ / "root/current"), "versions/" + kNewer);
    EXPECT_EQ(testing::ReadFile(f.dir_ / "root/current/share/velarion/notes.txt"), "new");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(f.dir_ / "root/versions")) left.insert(e.path().filename().string());
    // Equality shows three things at once: 0.0.1 was pruned, the version still running was kept,
    // and neither the temporary download nor the .partial folder remains.
    EXPECT_EQ(left, (std::set<std::string>{kRunning, kNewer}));
    EXPECT_FALSE(fs::exists(f.dir_ / "root/current.new"));
    EXPECT_EQ(f.ArtifactRequests(), 1);

    // The update is done: nothing is pending any more.
    auto again = service.Call("plugin:updater|download_and_install");
    // The finished install cleared the offer, so the same command now needs a new check.
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "No update pending");
  }
}

// Each row serves a release with one defect and expects the exact error, which tells which step
// refused it, and an installation with the same contents as before.
TEST(Updater, RefusesAndLeavesTheInstallationAsItWas) {
  // Used only for its key and folder, so that the table can be signed once while each row runs in
  // a new Flow.
  Flow keys;
  SigningKey other = MakeKey(keys.dir_ / "other");
  std::string good = MakeTarGz(ReleaseEntries(kNewer, "new"));
  std::string altered = good;
  // Flips one bit and keeps the length, so only the signature can reveal the change.
  altered[altered.size() / 2] ^= 0x20;
  auto evil_entries = ReleaseEntries(kNewer, "new");
  // Three entries stand before the bad one, so unpacking has already begun when it is met and has
  // to be undone.
  evil_entries.insert(evil_entries.begin() + 3, {"../evil", "evil"});
  std::string evil = MakeTarGz(evil_entries);
  auto chained_entries = ReleaseEntries(kNewer, "new");
  chained_entries.push_back({kNewer + "/y", "", ArchiveEntry::kSymlink, "."});
  // Counted by name the target goes three down and three up and seems to stay inside. But y links
  // to ".", so y/y/y is still the release folder and the three ".." climb out of it. The final
  // name doesn't exist, so a test that only resolves existing targets would not notice.
  chained_entries.push_back({kNewer + "/x", "", ArchiveEntry::kSymlink, "y/y/y/../../../NOT-THERE"});
  std::string chained = MakeTarGz(chained_entries);
  auto engineless_entries = ReleaseEntries(kNewer, "new");
  // Index 3 is bin/velarion-go, the program the expected error names.
  engineless_entries.erase(engineless_entries.begin() + 3);
  std::string engineless = MakeTarGz(engineless_entries);

  struct Row {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;
    bool served_404 = false;
  };
  // The rows with a wrong signature fail in the download step. The archive rows are validly
  // signed, so they get through it and have to be stopped by the install.
  const Row rows[] = {
      {"one byte changed", altered, Sign(keys.key_, good, Comment(kNewer)),
       "Update signature check failed: the signature does not match the file"},
      {"one byte changed, legacy", altered, Sign(keys.key_, good, Comment(kNewer), true),
       "Update signature check failed: the signature does not match the file"},
      {"signed by another key", good, Sign(other, good, Comment(kNewer)),
       "Update signature check failed: the file was signed with another key"},
      {"signed for another version", good, Sign(keys.key_, good, Comment(kOtherNewer)),
       "Update signature check failed: the signed release is \"" + Comment(kOtherNewer) + "\", not \"" +
           Comment(kNewer) + "\""},
      {"signed for another platform", good, Sign(keys.key_, good, "velarion " + kNewer + " windows-x86_64"),
       "Update signature check failed: the signed release is \"velarion " + kNewer + " windows-x86_64\", not \"" +
           Comment(kNewer) + "\""},
      {"unsigned", good, Base64("not a signature"),
       "Update signature check failed: the signature is not a minisign signature file"},
      {"archive entry ../evil, validly signed", evil, Sign(keys.key_, evil, Comment(kNewer)),
       "Update install failed: the archive entry \"../evil\" leads out of the version folder"},
      {"dangling link chain out of the folder, validly signed", chained, Sign(keys.key_, chained, Comment(kNewer)),
       "Update install failed: the archive entry \"x\" links out of the version folder"},
      {"release without the engine, validly signed", engineless, Sign(keys.key_, engineless, Comment(kNewer)),
       "Update install failed: the release lacks the program bin/velarion-go"},
      {"artifact missing", good, Sign(keys.key_, good, Comment(kNewer)),
       "Update download failed: the server answered HTTP 404", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Flow f;
    UpdaterSettings settings = f.Settings();
    // The rows were signed with the shared key, not with the one this Flow made for itself.
    settings.public_key = keys.key_.public_base64();
    f.Publish(kNewer, r.served, r.signature);
    // Overrides the artifact route that Publish has just set.
    if (r.served_404) f.server_.Route("/artifact.tar.gz", {404, "gone"});
    auto before = Snapshot(f.dir_ / "root");

    UpdaterService service(settings);
    auto offer = service.Call("plugin:updater|check");
    // The check succeeds in every row, because it reads the signature from the feed without
    // verifying it.
    ASSERT_TRUE(offer.ok()) << offer.error();
    auto done = service.Call("plugin:updater|download_and_install");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), r.error);
    // Also shows that the temporary download and a partly unpacked folder were removed.
    EXPECT_EQ(Snapshot(f.dir_ / "root"), before);
    // Searches the whole temporary folder, because an entry that escaped could land outside the
    // installation root.
    EXPECT_FALSE(FindsName(f.dir_.path(), "evil"));
  }
}

// Covers an equal version, a lower one and a feed that answers 204 for no update. In each case the
// check answers null and leaves nothing to download.
TEST(Updater, OffersNothingThatIsNotNewer) {
  struct Row {
    std::string version;
    int status;
  };
  std::vector<Row> rows = {{kRunning, 200}, {kLower, 200}, {kNewer, 204}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.version + " " + std::to_string(r.status));
    Flow f;
    std::string artifact = MakeTarGz(ReleaseEntries(r.version, "x"));
    f.Publish(r.version, artifact, Sign(f.key_, artifact, Comment(r.version)));
    // Replaces the feed that offers kNewer, so the status alone decides this row.
    if (r.status == 204) f.server_.Route("/latest.json", {204, ""});
    UpdaterService service(f.Settings());
    auto offer = service.Call("plugin:updater|check");
    ASSERT_TRUE(offer.ok()) << offer.error();
    EXPECT_EQ(*offer, Json(nullptr));
    auto done = service.Call("plugin:updater|download_and_install");
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "No update pending");
    // The download was refused before any request was made.
    EXPECT_EQ(f.ArtifactRequests(), 0);
  }

  // A release of the same numbers ranks above a pre-release of them.
  if (!ReadVersion(kRunning)->pre_release.empty()) {
    Flow f;
    // Zero offsets only remove the pre-release tag, so 1.5.0-rc.1 becomes 1.5.0.
    std::string release = Derive(0, 0, 0);
    // The check neither fetches the artifact nor verifies the signature, so any text will do here.
    f.Publish(release, "x", "x");
    UpdaterService service(f.Settings());
    auto offer = service.Call("plugin:updater|check");
    ASSERT_TRUE(offer.ok()) << offer.error();
    EXPECT_EQ((*offer)["version"], release);
  }
}

// An update installed and waiting for its restart is what the restart runs: a release
// between it and the running program would take the installation back.
TEST(Updater, NoDowngradeWhileARestartIsPending) {
  // Guards the premise of the test: running, then kOtherNewer, then kNewer, as in 1.4.2, 1.4.7 and
  // 1.5.0.
  ASSERT_LT(CompareVersions(*ReadVersion(kOtherNewer), *ReadVersion(kNewer)), 0);
  Flow f;
  std::string newer = MakeTarGz(ReleaseEntries(kNewer, "new"));
  std::string between = MakeTarGz(ReleaseEntries(kOtherNewer, "between"));
  // The feed is switched back and forth below, so this offer is published more than once.
  auto offer_between = [&] { f.Publish(kOtherNewer, between, Sign(f.key_, between, Comment(kOtherNewer))); };

  // A window that saw the release in between before another one installed the newer one.
  offer_between();
  // `late` and `service` share the installation on disk, but each keeps its own pending offer.
  // This one goes on holding kOtherNewer while the other installs kNewer.
  UpdaterService late(f.Settings());
  auto seen = late.Call("plugin:updater|check");
  ASSERT_TRUE(seen.ok()) << seen.error();
  EXPECT_EQ((*seen)["version"], kOtherNewer);

  f.Publish(kNewer, newer, Sign(f.key_, newer, Comment(kNewer)));
  UpdaterService service(f.Settings());
  ASSERT_TRUE(service.Call("plugin:updater|check").ok());
  auto installed = service.Call("plugin:updater|download_and_install");
  ASSERT_TRUE(installed.ok()) << installed.error();
  // Only the link has moved; exe_path still names the old version, as in a program that hasn't
  // restarted.
  ASSERT_EQ(fs::read_symlink(f.dir_ / "root/current"), "versions/" + kNewer);

  // Puts the matching artifact back at its address, so that the late download verifies and the
  // refusal comes from the install step rather than from the signature.
  offer_between();
  auto before = Snapshot(f.dir_ / "root");
  // The offer checked before the install is refused when it would switch `current` back.
  auto refused = late.Call("plugin:updater|download_and_install");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Update install failed: " + kOtherNewer + " is older than the installed " + kNewer);
  EXPECT_EQ(Snapshot(f.dir_ / "root"), before);
  // Checked now, from either window or a new one, it is no update at all.
  UpdaterService fresh(f.Settings());
  // All three see the installed version on disk. For `late` the null answer also clears the offer
  // its refused install had left pending, which the next command confirms.
  for (UpdaterService* s : {&service, &late, &fresh}) {
    auto again = s->Call("plugin:updater|check");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, Json(nullptr));
    auto done = s->Call("plugin:updater|download_and_install");
    EXPECT_EQ(done.error(), "No update pending");
  }
  EXPECT_EQ(Snapshot(f.dir_ / "root"), before);
  EXPECT_EQ(fs::read_symlink(f.dir_ / "root/current"), "versions/" + kNewer);
}

// Each row changes either the server's reply or the settings and expects the check to fail with a
// message that names the cause.
TEST(Updater, ReportsAFeedThatCannotBeRead) {
  struct Row {
    const char* name;
    std::function<void(Flow&, UpdaterSettings&)> setup;
    std::string error;
  };
  // One byte above the default limit of 65536.
  const std::string big(64 * 1024 + 1, ' ');
  const Row rows[] = {
      {"no feed configured", [](Flow&, UpdaterSettings& s) { s.feed_url.clear(); }, "No update feed configured"},
      {"unreachable", [](Flow&, UpdaterSettings& s) { s.feed_url = "http://127.0.0.1:1/latest.json"; },
       "Update check failed: "},
      {"server error",
       [](Flow& f, UpdaterSettings&) {
         f.server_.Route("/latest.json", {500, "oops"});
       },
       "Update check failed: the feed answered HTTP 500"},
      {"not JSON",
       [](Flow& f, UpdaterSettings&) {
         f.server_.Route("/latest.json", {200, "<html>"});
       },
       "Invalid update feed: not JSON"},
      {"too large",
       [&](Flow& f, UpdaterSettings&) {
         f.server_.Route("/latest.json", {200, big});
       },
       "Update check failed: the answer is larger than 65536 bytes"},
      {"plain http elsewhere", [](Flow&, UpdaterSettings& s) { s.feed_url = "http://192.0.2.1/latest.json"; },
       "Update check failed: \"http://192.0.2.1/latest.json\" is not an https address"},
      {"plain http without the test allowance", [](Flow&, UpdaterSettings& s) { s.fetch.allow_loopback_http = false; },
       "Update check failed: \"http://127.0.0.1:"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Flow f;
    UpdaterSettings settings = f.Settings();
    // Runs before the service is built, because the service keeps its own settings from then on.
    r.setup(f, settings);
    UpdaterService service(settings);
    auto offer = service.Call("plugin:updater|check");
    ASSERT_FALSE(offer.ok());
    // Compares only the beginning, since some messages go on with the library's own text or with
    // the server's changing port.
    EXPECT_EQ(offer.error().substr(0, r.error.size()), r.error);
  }
}

// Tries a certificate that isn't trusted first on the feed and then on the artifact, and after
// that a redirect to plain http.
TEST(Updater, ChecksCertificatesAndFollowsRedirectsOnlyToHttps) {
  Flow f;
  std::string artifact = MakeTarGz(ReleaseEntries(kNewer, "new"));
  std::string signature = Sign(f.key_, artifact, Comment(kNewer));
  Json feed = {{"version", kNewer}, {"platforms", {{"linux-x86_64", {{"url", ""}, {"signature", signature}}}}}};
  testing::TlsServer tls(f.dir_ / "tls", feed.dump());

  // A certificate the system does not trust: the feed is never read.
  UpdaterSettings settings = f.Settings();
  settings.feed_url = tls.Url("/latest.json");
  {
    UpdaterService service(settings);
    auto offer = service.Call("plugin:updater|check");
    ASSERT_FALSE(offer.ok());
    // Looks for part of the message, because the library adds its own detail after these words.
    EXPECT_NE(offer.error().find("Update check failed: SSL certificate problem"), std::string::npos) << offer.error();
    // The client broke off during the handshake, so the server counted none as complete.
    EXPECT_EQ(tls.handshakes(), 0);
  }

  // The same for the artifact, offered by a good feed.
  feed["platforms"]["linux-x86_64"]["url"] = tls.Url("/artifact.tar.gz");
  // This feed comes from the loopback server and can be read, so the check passes and only the
  // artifact's address meets the bad certificate.
  f.server_.Route("/latest.json", {200, feed.dump()});
  auto before = Snapshot(f.dir_ / "root");
  {
    UpdaterService service(f.Settings());
    ASSERT_TRUE(service.Call("plugin:updater|check").ok());
    auto done = service.Call("plugin:updater|download_and_install");
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().find("Update download failed: SSL certificate problem"), std::string::npos) << done.error();
  }
  // The temporary file, created before the connection was tried, is gone again.
  EXPECT_EQ(Snapshot(f.dir_ / "root"), before);

  // A redirect to plain http is not followed, even where plain http may be fetched.
  f.server_.Route("/latest.json", {302, "", f.server_.Url("/moved.json")});
  // A readable feed waits at the new address, so following the redirect would make the check
  // succeed and fail the test.
  f.server_.Route("/moved.json", {200, feed.dump()});
  UpdaterService service(f.Settings());
  auto offer = service.Call("plugin:updater|check");
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().rfind("Update check failed: ", 0), 0u) << offer.error();
  // The error alone could have another cause; the request list shows that the target was never
  // asked for.
  for (const auto& r : f.server_.Requests()) EXPECT_NE(r, "/moved.json");
}

// The page may pass any arguments, but only the offer kept from the check decides what is fetched.
TEST(Updater, DownloadsOnlyWhatTheFeedOffered) {
  Flow f;
  std::string artifact = MakeTarGz(ReleaseEntries(kNewer, "new"));
  f.Publish(kNewer, artifact, Sign(f.key_, artifact, Comment(kNewer)));
  // Signed below with the right key and for the right version, so no signature check would keep it
  // out. Only ignoring the page's arguments does, and the marker in notes.txt tells the two
  // releases apart.
  std::string elsewhere = MakeTarGz(ReleaseEntries(kNewer, "elsewhere"));
  f.server_.Route("/elsewhere.tar.gz", {200, elsewhere});
  UpdaterService service(f.Settings());
  const Json page_args = {{"url", f.server_.Url("/elsewhere.tar.gz")},
                          {"signature", Sign(f.key_, elsewhere, Comment(kNewer))}};

  // Before a check, arguments that name a complete download still don't make an update pending.
  auto early = service.Call("plugin:updater|download_and_install", page_args);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "No update pending");
  ASSERT_TRUE(service.Call("plugin:updater|check").ok());
  auto done = service.Call("plugin:updater|download_and_install", page_args);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(testing::ReadFile(f.dir_ / "root/current/share/velarion/notes.txt"), "new");
  for (const auto& r : f.server_.Requests()) EXPECT_NE(r, "/elsewhere.tar.gz");
}

TEST(Updater, DownloadAndInstallMayBeCalledApart) {
  Flow f;
  std::string artifact = MakeTarGz(ReleaseEntries(kNewer, "new"));
  f.Publish(kNewer, artifact, Sign(f.key_, artifact, Comment(kNewer)));
  UpdaterService service(f.Settings());
  ASSERT_TRUE(service.Call("plugin:updater|check").ok());
  // An offer is pending but no file is there, which gives another message than having no offer at
  // all.
  auto early = service.Call("plugin:updater|install");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), "No update downloaded");

  Events events;
  auto fetched = service.Call("plugin:updater|download", Json::object(), events.sink());
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(events.seen.back(), Json({{"event", "Finished"}}));
  // A download writes only its temporary file and leaves `current` alone.
  EXPECT_EQ(fs::read_symlink(f.dir_ / "root/current"), "versions/" + kRunning) << "nothing installed yet";
  auto installed = service.Call("plugin:updater|install");
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(fs::read_symlink(f.dir_ / "root/current"), "versions/" + kNewer);
  for (const auto& e : fs::directory_iterator(f.dir_ / "root/versions")) {
    // The install consumed the download, so its temporary file must be gone.
    EXPECT_EQ(e.path().filename().string().rfind(".download-", 0), std::string::npos);
  }
}

TEST(Updater, RefusesAnArtifactAboveTheLimit) {
  Flow f;
  std::string artifact = MakeTarGz(ReleaseEntries(kNewer, "new"));
  f.Publish(kNewer, artifact, Sign(f.key_, artifact, Comment(kNewer)));
  UpdaterSettings settings = f.Settings();
  // Far below the size of the artifact, so the transfer has to be cut short.
  settings.artifact_max_bytes = 100;
  auto before = Snapshot(f.dir_ / "root");
  UpdaterService service(settings);
  ASSERT_TRUE(service.Call("plugin:updater|check").ok());
  auto done = service.Call("plugin:updater|download_and_install");
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Update download failed: the file is larger than 100 bytes");
  // What had been received before the limit was hit must be deleted as well.
  EXPECT_EQ(Snapshot(f.dir_ / "root"), before);
}

// A program outside the versions layout may look for updates but can't install them.
TEST(Updater, CannotUpdateFromTheBuildTree) {
  Flow f;
  std::string artifact = MakeTarGz(ReleaseEntries(kNewer, "new"));
  f.Publish(kNewer, artifact, Sign(f.key_, artifact, Comment(kNewer)));
  // The path lacks the versions/<version>/bin part that the layout is recognized by.
  WriteFile(f.dir_ / "build/desktop/velarion_app", "x", 0755);
  UpdaterSettings settings = f.Settings();
  settings.exe_path = f.dir_ / "build/desktop/velarion_app";
  UpdaterService service(settings);
  // The check needs no layout; without one it simply has no installed version to compare with.
  ASSERT_TRUE(service.Call("plugin:updater|check").ok());
  for (const char* key : {"plugin:updater|download_and_install", "plugin:updater|download"}) {
    auto done = service.Call(key);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(),
              "This installation cannot update itself: it does not run from "
              "<root>/versions/<version>/bin/velarion_app (it runs from " +
                  (f.dir_ / "build/desktop/velarion_app") + ")");
  }
  // The layout is tested before the transfer, so nothing was fetched in vain.
  EXPECT_EQ(f.ArtifactRequests(), 0);
}

TEST(Updater, RestartStopsTheEngineThenRunsTheCurrentProgram) {
  Flow f;
  // Declared before the services, because the stop and exec functions write to it from the
  // updater's thread.
  std::vector<std::string> order;
  UpdaterSettings settings = f.Settings();
  settings.stop_engine = [&] { order.push_back("stop"); };
  // Keeps Flow's recorder so that the wrapper can note the order and still record the path and the
  // arguments.
  auto exec = settings.exec;
  settings.exec = [&](const std::string& path, const std::vector<std::string>& argv) {
    order.push_back("exec");
    return exec(path, argv);
  };
  {
    UpdaterService service(settings);
    auto r = service.Call("plugin:process|restart");
    ASSERT_FALSE(r.ok());
    // The ENOENT from the recorder comes back as text at the end of the message.
    EXPECT_EQ(r.error(),
              "Restart failed: running " + f.inst_.root + "/current/bin/velarion_app failed: " + std::strerror(ENOENT));
  }
  // The engine has to stop first, because after a successful exec no code of the old program is
  // left to do it.
  EXPECT_EQ(order, (std::vector<std::string>{"stop", "exec"}));
  EXPECT_EQ(f.exec_path_, f.inst_.root + "/current/bin/velarion_app");
  // The arguments arrive unchanged, argv[0] through `current` included.
  EXPECT_EQ(f.exec_argv_, settings.argv);

  // Outside the layout the program runs itself again.
  WriteFile(f.dir_ / "build/velarion_app", "x", 0755);
  settings.exe_path = f.dir_ / "build/velarion_app";
  UpdaterService service(settings);
  EXPECT_FALSE(service.Call("plugin:process|restart").ok());
  // With no layout there is no `current` to follow, so the link to the running program itself is
  // used.
  EXPECT_EQ(f.exec_path_, "/proc/self/exe");
}

TEST(Updater, AnswersUnknownCommands) {
  Flow f;
  UpdaterService service(f.Settings());
  // Shares its prefix with the restart command, so this shows that whole keys are compared.
  EXPECT_FALSE(UpdaterService::Handles("plugin:process|exit"));
  auto r = service.Call("plugin:updater|nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Command plugin:updater|nope not found");
}

// Reads the same entry twice, with an environment that has no overrides and with one that sets
// both. The "windows" member is there to show that other members do no harm.
TEST(UpdaterSettings, ComeFromTheContextEntry) {
  Json entry = {{"endpoints", {"https://releases.example.org/latest.json"}},
                {"pubkey", "a2V5"},
                {"windows", {{"installMode", "passive"}}}};
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "VELARION_TEST_UPDATE_FEED") return "http://127.0.0.1:9/feed";
    if (name == "VELARION_TEST_UPDATE_PUBKEY") return "dGVzdA==";
    return std::nullopt;
  };
  auto plain = SettingsFromPluginEntry(entry, kRunning, {"app"}, [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(plain.feed_url, "https://releases.example.org/latest.json");
  // The key is taken over as text; it is decoded only when a download needs it.
  EXPECT_EQ(plain.public_key, "a2V5");
  EXPECT_EQ(plain.running_version, kRunning);
  EXPECT_EQ(plain.platform_key, "linux-x86_64");
  // The same call gives different results by build: with the test hooks the environment wins over
  // the entry, without them it isn't read.
  auto overridden = SettingsFromPluginEntry(entry, kRunning, {"app"}, env);
#ifdef VELARION_TEST_HOOKS
  EXPECT_EQ(overridden.feed_url, "http://127.0.0.1:9/feed");
  EXPECT_EQ(overridden.public_key, "dGVzdA==");
  EXPECT_TRUE(overridden.fetch.allow_loopback_http);
#else
  EXPECT_EQ(overridden.feed_url, "https://releases.example.org/latest.json");
  EXPECT_FALSE(overridden.fetch.allow_loopback_http);
#endif
}

// The stand-in application is replaced by the new release's program in the same process.
TEST(UpdaterRestart, RunsTheNewReleaseInTheSameProcess) {
#ifndef VELARION_TEST_HOOKS
  // Without the hooks the child would ignore the variables set below and never reach the test
  // server.
  GTEST_SKIP() << "the feed override exists only in test builds";
#endif
  TempDir dir;
  // The probe is installed as the application, so a real process runs from the versions layout.
  Installation inst = MakeInstallation(dir / "root", kRunning, UPDATER_PROBE);
  SigningKey key = MakeKey(dir / "key");
  HttpServer server;
  auto entries = ReleaseEntries(kNewer, "new");
  // The new release carries the probe too, so that after the restart it can introduce itself with
  // the same kind of line.
  entries[2].content = testing::ReadFile(UPDATER_PROBE);  // bin/velarion_app
  std::string artifact = MakeTarGz(entries);
  Json feed = {
      {"version", kNewer},
      {"platforms",
       {{"linux-x86_64", {{"url", server.Url("/a.tar.gz")}, {"signature", Sign(key, artifact, Comment(kNewer))}}}}}};
  server.Route("/latest.json", {200, feed.dump()});
  server.Route("/a.tar.gz", {200, artifact});

  // Started through the link, as an installed application would be; argv[0] has to survive the
  // restart in this form.
  std::string started_as = inst.root + "/current/bin/velarion_app";
  // The argument with a space would show if the restart joined and split the arguments again.
  Child app(started_as, {started_as, "--one", "two words"},
            {{"VELARION_TEST_UPDATE_FEED", server.Url("/latest.json")},
             {"VELARION_TEST_UPDATE_PUBKEY", key.public_base64()}});
  auto hello = app.ReadLine();
  ASSERT_TRUE(hello);
  Json first = Json::parse(*hello);
  // The kernel resolves the link, so the program sees its real path under versions.
  EXPECT_EQ(first["exe"], inst.program());
  pid_t engine = first["engine"].get<pid_t>();

  app.Send(R"({"cmd":"plugin:updater|check"})");
  auto line = app.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(Json::parse(*line)["ok"]["version"], kNewer);
  app.Send(R"({"cmd":"plugin:updater|download_and_install"})");
  std::vector<std::string> events;
  // Event lines come before the answer, so they are collected until a line without "event"
  // arrives. A timeout or the end of output also ends the loop.
  while ((line = app.ReadLine())) {
    Json j = Json::parse(*line);
    if (j.contains("event")) {
      events.push_back(j["payload"]["event"]);
      continue;
    }
    ASSERT_TRUE(j.contains("ok")) << *line;
    break;
  }
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "Started");
  EXPECT_EQ(events.back(), "Finished");

  app.Send(R"({"cmd":"plugin:process|restart"})");
  line = app.ReadLine();
  ASSERT_TRUE(line);
  // A restart that works sends no "ok". The next line comes from the stop function, which the old
  // program runs before the exec.
  EXPECT_EQ(Json::parse(*line), Json({{"stopped", engine}}));
  line = app.ReadLine();
  ASSERT_TRUE(line) << "the new program said nothing";
  Json second = Json::parse(*line);
  // An exec keeps the process id, whereas a newly started process would have another one.
  EXPECT_EQ(second["pid"], first["pid"]);
  EXPECT_EQ(second["exe"], dir / ("root/versions/" + kNewer + "/bin/velarion_app"));
  // Asks the kernel as well, independently of what the program says about itself.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app.pid()) + "/exe"),
            dir / ("root/versions/" + kNewer + "/bin/velarion_app"));
  EXPECT_EQ(second["args"], Json({started_as, "--one", "two words"}));
  // Signal 0 only tests whether the process exists. The old program waited for the engine after
  // stopping it, so not even a zombie is left.
  EXPECT_EQ(kill(engine, 0), -1) << "the old engine is gone";
  EXPECT_TRUE(fs::exists(inst.program())) << "the previous version is kept";
  // The probe's main returns 0 once its input ends, here already in the new program.
  EXPECT_EQ(app.Wait(), 0);
}

// Needs no feed and no override, so it runs in every build: the probe is started from where it was
// built and has to come back as itself.
TEST(UpdaterRestart, RunsItselfAgainOutsideTheLayout) {
  Child app(UPDATER_PROBE, {UPDATER_PROBE, "--again"}, {});
  auto hello = app.ReadLine();
  ASSERT_TRUE(hello);
  Json first = Json::parse(*hello);
  app.Send(R"({"cmd":"plugin:process|restart"})");
  auto stopped = app.ReadLine();
  ASSERT_TRUE(stopped);
  // The engine is stopped first here too.
  EXPECT_TRUE(Json::parse(*stopped).contains("stopped"));
  auto line = app.ReadLine();
  ASSERT_TRUE(line);
  Json second = Json::parse(*line);
  EXPECT_EQ(second["pid"], first["pid"]);
  // The restart went through /proc/self/exe, which leads to the same file, so both lines name one
  // path.
  EXPECT_EQ(second["exe"], first["exe"]);
  EXPECT_EQ(second["args"], first["args"]);
  EXPECT_EQ(app.Wait(), 0);
}

}  // namespace
}  // namespace velarion::desktop::updater
