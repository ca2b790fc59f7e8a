/*
 * Carries out the update commands on one worker thread: a check reads the release feed, a download
 * fetches and verifies the offer, an install unpacks it and switches the installation, and a
 * restart replaces the process. Invoke queues a task under mu_, and Work runs it with the lock
 * released. Between commands pending_ holds the offer and download_ the verified file; only tasks
 * on the worker use them, so they need no lock. A download therefore needs an earlier check, and
 * an install an earlier download.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>

#include "appconfig/app_context.h"
#include "updater/minisign.h"
#include "updater/version_order.h"

namespace velarion::desktop::updater {
namespace {

// Handles lists these keys and Run dispatches on them, with kRestart as the fall-through. A key
// added to Handles alone would restart the program.
constexpr const char* kCheck = "plugin:updater|check";
constexpr const char* kDownload = "plugin:updater|download";
constexpr const char* kInstall = "plugin:updater|install";
constexpr const char* kDownloadAndInstall = "plugin:updater|download_and_install";
constexpr const char* kRestart = "plugin:process|restart";

// Progress events are coalesced to about this many bytes, so a large file doesn't flood the page.
constexpr uint64_t kProgressStep = 64 * 1024;

// readlink writes no terminating zero, so the string is built from the returned length.
std::string OwnExecutable() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

// Returns only when the exec fails, with the errno that tells why.
int ExecProgram(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv needs a null pointer at the end of the array. The other pointers borrow the strings of
  // argv, which outlive the call.
  args.push_back(nullptr);
  // The new image must not inherit the window system's sockets or the shell's files.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The descriptors above are marked close-on-exec, not closed, so they still work if execv fails
  // and the process goes on.
  execv(path.c_str(), args.data());
  return errno;
}

}  // namespace

// Owns the temporary file and its descriptor, so dropping the object on any path closes and
// deletes the file. An fd of -1 and an empty path mean there is nothing to release.
struct UpdaterService::Download {
  ReleaseOffer offer;
  std::string path;
  int fd = -1;
  ~Download() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
};

UpdaterSettings SettingsFromPluginEntry(const nlohmann::ordered_json& entry, const std::string& version,
                                        std::vector<std::string> argv, const Getenv& getenv) {
  UpdaterSettings s;
  // An absent or wrongly typed member leaves its setting empty instead of failing; of several
  // endpoints only the first is used.
  if (entry.is_object()) {
    if (auto e = entry.find("endpoints"); e != entry.end() && e->is_array() && !e->empty() && e->front().is_string()) {
      s.feed_url = e->front().get<std::string>();
    }
    if (auto k = entry.find("pubkey"); k != entry.end() && k->is_string()) s.public_key = k->get<std::string>();
  }
#ifdef VELARION_TEST_HOOKS
  if (getenv) {
    if (auto feed = getenv("VELARION_TEST_UPDATE_FEED")) s.feed_url = *feed;
    if (auto key = getenv("VELARION_TEST_UPDATE_PUBKEY")) s.public_key = *key;
  }
  // Set in test builds even when neither variable is present.
  s.fetch.allow_loopback_http = true;
#else
  (void)getenv;
#endif
  s.running_version = version;
  s.exe_path = OwnExecutable();
  s.argv = std::move(argv);
  s.exec = ExecProgram;
  return s;
}

UpdaterSettings SettingsFromContext(const appconfig::AppContext& context, std::vector<std::string> argv,
                                    const Getenv& getenv) {
  // Without an "updater" entry a null value is passed on, which leaves the feed empty, and a check
  // then answers that no feed is configured.
  auto entry = context.plugins.find("updater");
  return SettingsFromPluginEntry(entry != context.plugins.end() ? *entry : nlohmann::ordered_json(), context.version,
                                 std::move(argv), getenv);
}

// The thread starts in the initializer list. worker_ is the last member declared, so the mutex,
// the queue and the flag exist before Work uses them.
UpdaterService::UpdaterService(UpdaterSettings settings)
    : settings_(std::move(settings)), worker_([this] { Work(); }) {}

UpdaterService::~UpdaterService() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so that the worker can't miss it between testing its wait condition and
    // going to sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

bool UpdaterService::Handles(const std::string& key) {
  for (const char* k : {kCheck, kDownload, kInstall, kDownloadAndInstall, kRestart}) {
    if (key == k) return true;
  }
  return false;
}

void UpdaterService::Invoke(const std::string& key, const Json& /*args*/, EventSink events, ReplyFn reply) {
  // The arguments are not read: what to fetch is the shell's pending update, never the page's.
  auto task = [this, key, events = std::move(events), reply]() {
    // An unknown key is queued too, so its error comes in order and from the worker's thread.
    reply(Handles(key) ? Run(key, events) : Result<Json>(Fail("Command " + key + " not found")));
  };
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) {
    // Unlocked before replying because this reply runs on the caller's thread and may call Invoke
    // again, which takes the same mutex.
    lock.unlock();
    reply(Fail("the updater has stopped"));
    return;
  }
  queue_.push_back(std::move(task));
  lock.unlock();
  cv_.notify_one();
}

// Blocks until the worker answers, so calling it from an event sink or a reply would make the
// worker wait for itself. The promise is shared because std::function needs a copyable callable.
Result<Json> UpdaterService::Call(const std::string& key, const Json& args, EventSink events) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto answer = promise->get_future();
  Invoke(key, args, std::move(events), [promise](Result<Json> r) { promise->set_value(std::move(r)); });
  return answer.get();
}

void UpdaterService::Work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means stopping_ is set. Commands queued before the stop
      // still run and answer.
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  download_.reset();
}

Result<Json> UpdaterService::Run(const std::string& key, const EventSink& events) {
  if (key == kCheck) return Check();
  if (key == kDownload) return Fetch(events);
  if (key == kInstall) return Install();
  if (key == kDownloadAndInstall) {
    auto fetched = Fetch(events);
    if (!fetched.ok()) return fetched;
    return Install();
  }
  return Restart();
}

// Reads the installed version anew at each call, since another process may have changed it. Gives
// nullopt outside the versions layout too.
std::optional<appconfig::SemVer> UpdaterService::InstalledAhead(const appconfig::SemVer& running) const {
  auto layout = DetectLayout(settings_.exe_path);
  if (!layout.ok()) return std::nullopt;
  auto installed = ReadVersion(InstalledVersion(*layout));
  if (!installed || CompareVersions(*installed, running) <= 0) return std::nullopt;
  return installed;
}

Result<Json> UpdaterService::Check() {
  std::optional<ReleaseOffer> earlier = std::move(pending_);
  // From here a check that fails or finds nothing leaves no update pending.
  pending_.reset();
  if (settings_.feed_url.empty()) return Fail("No update feed configured");
  auto running = ReadVersion(settings_.running_version);
  if (!running)
    return Fail("Update check failed: the running version \"" + settings_.running_version +
                "\" is not a semantic version");
  auto reply = FetchText(settings_.feed_url, settings_.fetch, settings_.feed_timeout_ms, settings_.feed_max_bytes);
  if (!reply.ok()) return Fail("Update check failed: " + reply.error());
  if (reply->status == 204) return Json(nullptr);
  if (reply->status != 200) return Fail("Update check failed: the feed answered HTTP " + std::to_string(reply->status));
  auto offer = ReadReleaseFeed(reply->body, settings_.platform_key);
  if (!offer.ok()) return Fail(offer.error());
  if (CompareVersions(*ReadVersion(offer->version), *running) <= 0) return Json(nullptr);
  // An update installed and not yet restarted into counts too: a release between the
  // running program and the installed one would be a downgrade of what the restart runs.
  if (auto installed = InstalledAhead(*running);
      installed && CompareVersions(*ReadVersion(offer->version), *installed) <= 0) {
    // With 1.4.2 running, 1.5.0 installed and 1.4.7 offered, the first comparison passes and this
    // one answers null.
    return Json(nullptr);
  }

  // A verified download stays usable only for the very release it was made for.
  if (download_ && (download_->offer.version != offer->version || download_->offer.url != offer->url ||
                    download_->offer.signature != offer->signature)) {
    download_.reset();
  }
  pending_ = *offer;
  Json answer = Json::object();
  answer["version"] = offer->version;
  answer["notes"] = offer->notes ? Json(*offer->notes) : Json(nullptr);
  answer["pub_date"] = offer->pub_date ? Json(*offer->pub_date) : Json(nullptr);
  return answer;
}

// The layout, offer, key and address are tested before anything is fetched, and a failure there
// keeps an earlier download. pending_ stays set either way, so a failed download can be tried
// again without a new check.
Result<Json> UpdaterService::Fetch(const EventSink& events) {
  auto layout = DetectLayout(settings_.exe_path);
  if (!layout.ok()) return Fail("This installation cannot update itself: " + layout.error());
  if (!pending_) return Fail("No update pending");
  const ReleaseOffer offer = *pending_;
  auto key = ReadMinisignKey(settings_.public_key);
  if (!key.ok()) return Fail("Update signature check failed: " + key.error());
  if (std::string why = RefuseAddress(offer.url, settings_.fetch); !why.empty()) {
    return Fail("Update download failed: " + why);
  }
  download_.reset();

  auto file = std::make_unique<Download>();
  file->offer = offer;
  std::string name = layout->versions + "/.download-XXXXXX";
  // mkostemp replaces the X's inside `name`. The path is stored only after it succeeds, so a
  // failure leaves nothing to unlink.
  file->fd = mkostemp(name.data(), O_CLOEXEC);
  if (file->fd < 0) return Fail("Update download failed: creating " + name + " failed: " + std::strerror(errno));
  file->path = name;

  auto emit = [&](Json payload) {
    if (events) events(kProgressEvent, payload);
  };
  uint64_t unreported = 0;
  DownloadListener listener;
  listener.started = [&](uint64_t total) { emit({{"event", "Started"}, {"total", total}}); };
  listener.progress = [&](uint64_t chunk) {
    // With chunks of 16 KiB, every fourth one reaches 65536 and sends a single event.
    unreported += chunk;
    if (unreported >= kProgressStep) {
      emit({{"event", "Progress"}, {"chunk", unreported}});
      unreported = 0;
    }
  };
  auto got = FetchToFile(offer.url, settings_.fetch, file->fd, settings_.artifact_max_bytes, listener);
  if (!got.ok()) return Fail("Update download failed: " + got.error());
  // Reports the rest below one step, so that the chunks add up to the whole file.
  if (unreported > 0) emit({{"event", "Progress"}, {"chunk", unreported}});
  // Says only that the transfer ended; the signature check below can still fail the command.
  emit({{"event", "Finished"}});

  // The check reads the file through the descriptor that wrote it, and unpacking reads the
  // same descriptor: the bytes checked are the bytes installed.
  auto trusted = VerifyMinisign(*key, offer.signature, file->fd, *got);
  if (!trusted.ok()) return Fail("Update signature check failed: " + trusted.error());
  std::string expected = "velarion " + offer.version + " " + settings_.platform_key;
  // The signed comment must match exactly, as in "velarion 1.5.0 linux-x86_64". Otherwise a
  // validly signed file of another version or platform could be served under this offer.
  if (*trusted != expected) {
    return Fail("Update signature check failed: the signed release is \"" + *trusted + "\", not \"" + expected + "\"");
  }
  // Reached only after both checks; each earlier return destroys `file` and so deletes it.
  download_ = std::move(file);
  return Json(nullptr);
}

Result<Json> UpdaterService::Install() {
  if (!download_) return Fail(pending_ ? "No update downloaded" : "No update pending");
  // Taking the download out first means that a failed install deletes it and a new download is
  // needed.
  std::unique_ptr<Download> file = std::move(download_);
  auto layout = DetectLayout(settings_.exe_path);
  if (!layout.ok()) return Fail("This installation cannot update itself: " + layout.error());
  const std::string version = file->offer.version;
  // The installation may have moved on since the check (another window installed a newer
  // release): never switch `current` back.
  if (auto installed = ReadVersion(InstalledVersion(*layout));
      installed && CompareVersions(*ReadVersion(version), *installed) < 0) {
    // Only a strictly older release stops here; an equal version goes on to be unpacked.
    return Fail("Update install failed: " + version + " is older than the installed " + InstalledVersion(*layout));
  }
  std::string partial = layout->versions + "/" + version + ".partial";
  // Clears what an interrupted install of the same version may have left. `current` isn't touched
  // until the whole release is unpacked.
  RemoveTree(partial);
  if (Status unpacked = UnpackRelease(file->fd, partial); !unpacked.ok()) {
    return Fail("Update install failed: " + unpacked.error());
  }
  auto previous = SwitchToRelease(*layout, partial, version);
  if (!previous.ok()) return Fail("Update install failed: " + previous.error());
  file.reset();
  pending_.reset();
  // Cuts the folder name out of the path: with versions "/a/versions" (11 characters) and running
  // folder "/a/versions/1.4.2", substr(12) gives "1.4.2".
  std::string running = layout->running_folder.substr(layout->versions.size() + 1);
  // The running version can differ from the previous one when two updates are installed without a
  // restart between them, so both are kept.
  PruneVersions(*layout, {version, *previous, running}, version);
  return Json(nullptr);
}

Result<Json> UpdaterService::Restart() {
  if (settings_.stop_engine) settings_.stop_engine();
  auto layout = DetectLayout(settings_.exe_path);
  std::string program = layout.ok() ? CurrentProgram(*layout) : std::string("/proc/self/exe");
  std::vector<std::string> argv = settings_.argv;
  if (argv.empty()) argv.push_back(program);
  // A successful exec runs no destructors, so the temporary file has to be deleted before it.
  download_.reset();
  int err = settings_.exec ? settings_.exec(program, argv) : ENOSYS;
  return Fail("Restart failed: running " + program + " failed: " + std::strerror(err));
}

}  // namespace velarion::desktop::updater
