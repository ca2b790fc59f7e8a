#pragma once
// The engine child (`velarion-go`): start, stop, status and its log. At most one child;
// it runs in its own process group, dies with the thread that forked it (so that thread
// must live as long as the shell), and is recorded in `engine.pid` so a later shell can
// stop an engine a crashed one left behind, and nothing else: the record is a file anyone
// with the user's rights can write, so it is trusted only for a process that runs the
// engine's program and carries the instance mark this shell put in its environment.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "process/guarded.h"
#include "settings/config.h"
#include "system/clock.h"
#include "system/environment.h"
#include "system/result.h"
#include "system/user_folder.h"

namespace velarion::desktop {

struct EngineChild {
  pid_t pid = -1;
  std::string exe;
  // The value of VELARION_ENGINE_INSTANCE given to this child only.
  std::string instance;
};

// The environment variable that marks an engine this application started.
inline constexpr const char* kEngineInstanceVariable = "VELARION_ENGINE_INSTANCE";

// The shared record of the engine child.
struct ProcessState {
  std::optional<EngineChild> child;
};

struct EngineOptions {
  int port = 9876;
  // Where the "[resolver]" lines go.
  std::function<void(const std::string&)> diagnostic;
  std::chrono::milliseconds early_exit_wait{500};
  // A log larger than this is moved to server.log.1 before a start.
  long long log_rotate_bytes = 10ll * 1024 * 1024;
  // What the start window, the stop grace and the port probes wait on.
  Clock* clock = &SteadyClock::Instance();
};

// "exit code: N" or "signal: N".
std::string ExitStatusText(int wait_status);

// A regular executable file; with `owner_rules` also owned by the user or root and not
// writable by group or others, and reached only through folders where no other user can
// swap an entry (paths that came from settings, which a page can write).
bool IsUsableExecutable(const std::string& path, bool owner_rules);

// Why an engine path from the settings is not run, or nullopt when it may be: it must be
// absolute (a relative one would depend on the folder the application was started from)
// and pass IsUsableExecutable with the owner rules ("Go binary not found at <path>").
std::optional<std::string> ConfiguredEngineRefusal(const std::string& path);

// The Wine prefix the engine looks in for Ableton Live's browser database, passed to it as
// WINEPREFIX: the prefix holding the Remote Scripts folder the settings name (a Live folder
// picked by hand may lie in a prefix of its own), else the one detection reads (WINEPREFIX,
// else ~/.wine).
std::string EngineWinePrefix(const Environment& env, const VelarionConfig& settings);

class EngineProcess {
 public:
  EngineProcess(const Environment& env, const UserFolder& folder, const ConfigStore& config, EngineOptions options);

  // Starts the engine child unless one runs. Every start, the first and any later one, runs
  // the preparation below first.
  Result<pid_t> Start();
  // What the chosen DAW needs outside the engine before each start (FL Studio's MIDI
  // loopback ports), given the settings' DAW; it answers a line for the diagnostics, or "".
  // Set before the first Start.
  void SetBeforeStart(std::function<std::string(const std::string& daw)> prepare) {
    before_start_ = std::move(prepare);
  }
  Status Stop();
  Result<bool> Running();
  Result<std::string> ReadLog() const;

  // The stop on a close request or the end of input: nothing when the record is poisoned.
  void StopForExit();

  Guarded<ProcessState>& state() { return state_; }

  // The last `limit` bytes of the log from the first whole character, invalid bytes as
  // U+FFFD; empty when there is no log.
  std::string ReadLogTail(size_t limit) const;

  // The child a start reported running, watched for an exit of its own until a stop.
  // `Watched` is -1 when none is; `ClaimExit` takes the watch off `pid` and tells whether
  // it still was on it (a stop or a newer start has not taken it meanwhile).
  void Watch(pid_t pid) { watched_.store(pid); }
  pid_t Watched() const { return watched_.load(); }
  bool ClaimExit(pid_t pid) { return watched_.compare_exchange_strong(pid, -1); }

 private:
  Result<std::string> ResolveExecutable(const VelarionConfig& config, bool quiet = false) const;
  Result<std::string> LogPath() const;
  void StopStaleEngine(const std::string& engine_exe);
  Result<pid_t> Spawn(const std::string& exe, const std::vector<std::string>& args, int log_fd,
                      const std::string& instance, const std::string& wine_prefix);
  void GracefulStop(EngineChild& child);
  void WritePidRecord(const EngineChild& child);
  void RemovePidRecord(pid_t pid);
  std::string DescribeListener() const;
  void Diag(const std::string& line) const;

  const Environment& env_;
  const UserFolder& folder_;
  const ConfigStore& config_;
  EngineOptions options_;
  std::function<std::string(const std::string& daw)> before_start_;
  Guarded<ProcessState> state_;
  std::atomic<pid_t> watched_{-1};
};

// At most `limit` restarts within any `window`.
class RestartBudget {
 public:
  RestartBudget(int limit, Clock::Duration window) : limit_(limit), window_(window) {}
  // Spends one restart at `now`; false when the budget is used up.
  bool Take(Clock::TimePoint now);

 private:
  int limit_;
  Clock::Duration window_;
  std::deque<Clock::TimePoint> spent_;
};

// Notices a watched engine child that exited on its own (a crash, a kill from outside) and
// calls `restart`, at most three times a minute. What it sees goes to `log`. It polls: the
// child is the shell's, so the exit is there to see without reaping it, and whoever reaps it
// (a start, a status, a stop) still finds it.
class EngineWatch {
 public:
  EngineWatch(EngineProcess& engine, std::function<void()> restart, std::function<void(const std::string&)> log,
              Clock& clock = SteadyClock::Instance(), std::chrono::milliseconds poll = std::chrono::milliseconds(250));
  ~EngineWatch();
  EngineWatch(const EngineWatch&) = delete;
  EngineWatch& operator=(const EngineWatch&) = delete;

  // Ends the watch; no restart is called after it returns. Idempotent, from any thread.
  void Stop();

 private:
  void Run();
  void Check();

  EngineProcess& engine_;
  std::function<void()> restart_;
  std::function<void(const std::string&)> log_;
  Clock& clock_;
  std::chrono::milliseconds poll_;
  RestartBudget budget_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::once_flag joined_;
  std::thread thread_;
};

}  // namespace velarion::desktop
