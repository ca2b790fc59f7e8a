#pragma once
// The updater and process commands the page reaches through the shell's call channel:
//
//   "plugin:updater|check"                 -> {"version","notes","pub_date"} or null
//   "plugin:updater|download"              -> null: fetches and verifies the pending update
//   "plugin:updater|install"               -> null: installs what `download` verified
//   "plugin:updater|download_and_install"  -> null: both
//   "plugin:process|restart"               -> does not answer when it succeeds
//
// The shell keeps the update a check found; the page never names a download address, and the
// arguments of these calls are ignored. Downloads report "update-progress" events to the
// calling window: {"event":"Started","total":N}, {"event":"Progress","chunk":N},
// {"event":"Finished"}. Every command runs on the updater's own thread, one at a time.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "system/result.h"
#include "updater/http_fetch.h"
#include "updater/install_layout.h"
#include "updater/release_feed.h"
#include "updater/version_order.h"

namespace velarion::desktop::appconfig {
struct AppContext;
}

namespace velarion::desktop::updater {

using Json = nlohmann::ordered_json;

inline constexpr const char* kProgressEvent = "update-progress";

struct UpdaterSettings {
  // The release feed; empty turns updates off.
  std::string feed_url;
  // Base64 of the minisign public key file.
  std::string public_key;
  std::string running_version;
  std::string platform_key = kPlatformKey;
  FetchPolicy fetch;
  // The program's real path (/proc/self/exe), which tells the installation's layout.
  std::string exe_path;
  // The program's arguments, argv[0] included, for the restart.
  std::vector<std::string> argv;
  // The engine's stop sequence, run before the restart replaces the program.
  std::function<void()> stop_engine;
  long feed_timeout_ms = 10000;
  size_t feed_max_bytes = 64 * 1024;
  uint64_t artifact_max_bytes = 512ull * 1024 * 1024;
  // Replaces the process image; execv in the application, a recorder in tests.
  std::function<int(const std::string& path, const std::vector<std::string>& argv)> exec;
};

using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

// The settings of the application context's "updater" entry and its version, the program's
// real path and arguments. Test builds read VELARION_TEST_UPDATE_FEED and
// VELARION_TEST_UPDATE_PUBKEY through `getenv` and fetch plain http from loopback.
UpdaterSettings SettingsFromContext(const appconfig::AppContext& context, std::vector<std::string> argv,
                                    const Getenv& getenv);
// The same from the entry's JSON value and the version text.
UpdaterSettings SettingsFromPluginEntry(const nlohmann::ordered_json& entry, const std::string& version,
                                        std::vector<std::string> argv, const Getenv& getenv);

// Where the events of a call go: the event name and its payload, from the updater's thread.
using EventSink = std::function<void(const std::string& event, const Json& payload)>;
using ReplyFn = std::function<void(Result<Json>)>;

class UpdaterService {
 public:
  explicit UpdaterService(UpdaterSettings settings);
  ~UpdaterService();
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;

  // Whether `key` ("plugin:updater|check", ...) is one of the commands above.
  static bool Handles(const std::string& key);

  // Queues the command on the updater's thread; `reply` runs there exactly once, except for
  // a restart that succeeds. An unknown key answers "Command <key> not found".
  void Invoke(const std::string& key, const Json& args, EventSink events, ReplyFn reply);

  // Invoke, waiting for the answer (tests, and front ends without their own callbacks).
  Result<Json> Call(const std::string& key, const Json& args = Json::object(), EventSink events = nullptr);

 private:
  struct Download;

  Result<Json> Run(const std::string& key, const EventSink& events);
  Result<Json> Check();
  // The version `current` names when it is newer than `running` (an update awaiting its restart).
  std::optional<appconfig::SemVer> InstalledAhead(const appconfig::SemVer& running) const;
  Result<Json> Fetch(const EventSink& events);
  Result<Json> Install();
  Result<Json> Restart();
  void DropDownload();
  void Work();

  UpdaterSettings settings_;
  std::optional<ReleaseOffer> pending_;
  std::unique_ptr<Download> download_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace velarion::desktop::updater
