/*
 * Starts the engine as a child process, stops it, and restarts it when it ends by itself. A start
 * reaps a finished child, stops an engine left by an earlier shell, waits for the port, picks the
 * program, forks, and records the child once it has outlived a short window. The child record sits
 * behind a lock that starting, stopping and status queries take, so they run one at a time. The
 * pid under watch is a separate atomic: a stop clears it before taking the lock, and the polling
 * thread must claim it before it may restart anything.
 */
#include "process/engine_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "json/reader.h"
#include "process/process_table.h"
#include "system/files.h"
#include "system/net.h"
#include "system/os_error.h"

namespace velarion::desktop {
namespace {

// The Wine prefix that holds `path` (the folder above its drive_c or dosdevices); empty when
// the path lies in none.
std::string PrefixHolding(const std::string& path) {
  // "/home/u/.wine/drive_c/Live" gives "/home/u/.wine". A marker at position 0 would leave an
  // empty prefix, so it does not count.
  for (const char* marker : {"/drive_c/", "/dosdevices/"}) {
    size_t at = path.find(marker);
    if (at != std::string::npos && at > 0) return path.substr(0, at);
  }
  return {};
}

using namespace std::chrono_literals;

// 30 polls of 100 ms: an engine has about three seconds to end after SIGINT before it is killed.
constexpr int kStopPolls = 30;
constexpr auto kStopPoll = 100ms;
// Ten probes 200 ms apart allow about two seconds for the port to become free.
constexpr int kPortProbes = 10;
constexpr auto kPortProbeGap = 200ms;
constexpr const char* kAllowedOrigins = "VELARION_ALLOWED_ORIGINS";

// An unknown name becomes "ableton", so the engine's -daw argument is one of these four words.
std::string DawArgument(const std::string& selected) {
  for (const char* known : {"ableton", "flstudio", "reaper", "strudel"}) {
    if (selected == known) return selected;
  }
  return "ableton";
}

// Pids are reused, so a process with the same pid but another start time means that the one asked
// about has ended.
bool Gone(pid_t pid, unsigned long long start_time) {
  auto now = ProcessStartTime(pid);
  return !now || *now != start_time;
}

// A fresh mark for one engine child; empty when the system has no randomness to give.
std::string NewInstanceMark() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until all
  // 16 are there.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string mark;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7", and 16 bytes make 32 digits.
    mark += hex[b >> 4];
    mark += hex[b & 15];
  }
  return mark;
}

// Resolves links and dots so that two spellings of one file compare equal; nullopt when the path
// does not exist or cannot be resolved.
std::optional<std::string> CanonicalPath(const std::string& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return real.string();
}

// Walks `path` as the kernel resolves it, links included, and tells whether every entry on
// the way sits in a folder that only its owner may change: a folder anyone may write to
// without the sticky bit lets another user swap the entry, and a link owned by another
// user may be swapped by that user wherever it sits.
bool ResolvesThroughSafeFolders(const std::string& path) {
  std::string start = path;
  if (start.empty()) return false;
  if (start[0] != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return false;
    start = cwd.string() + "/" + start;
  }
  // Components still to walk, the next one last.
  std::vector<std::string> todo;
  // Puts the parts of a path on the stack in reverse, so that the first is taken next: "/usr//bin"
  // is pushed as "bin", "usr". Empty parts from doubled slashes are dropped.
  auto push_path = [&todo](const std::string& p) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= p.size()) {
      size_t slash = p.find('/', at);
      if (slash == std::string::npos) slash = p.size();
      if (slash > at) parts.push_back(p.substr(at, slash - at));
      at = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_path(start);
  // `dir` holds the folder reached so far with its links already resolved, which is why ".." below
  // can simply cut off the last part.
  std::string dir = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      size_t slash = dir.rfind('/');
      dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
      continue;
    }
    struct stat folder {};
    if (stat(dir.c_str(), &folder) != 0) return false;
    // In a sticky folder such as /tmp, only the owner of an entry, the owner of the folder or root
    // may rename or remove it, so being writable by anyone is accepted there.
    if ((folder.st_mode & S_IWOTH) && !(folder.st_mode & S_ISVTX)) return false;
    std::string next = dir == "/" ? "/" + part : dir + "/" + part;
    struct stat entry {};
    if (lstat(next.c_str(), &entry) != 0) return false;
    if (!S_ISLNK(entry.st_mode)) {
      dir = next;
      continue;
    }
    // Links that point at each other would keep the walk going for ever; 40 is also the limit
    // Linux sets.
    if (++links > 40) return false;
    if (entry.st_uid != getuid() && entry.st_uid != 0) return false;
    // Some links, such as those in /proc, report size 0, so 255 is assumed for them. The extra
    // byte makes a cut target visible: a result that fills the buffer is refused.
    std::vector<char> target(static_cast<size_t>(entry.st_size > 0 ? entry.st_size : 255) + 1);
    ssize_t n = readlink(next.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return false;
    std::string to(target.data(), static_cast<size_t>(n));
    // A relative target goes on from the folder that holds the link, an absolute one from the
    // root. Its parts go on top of those still waiting, so the rest of the path is walked after
    // them.
    if (to[0] == '/') dir = "/";
    push_path(to);
  }
  return true;
}

}  // namespace

// Takes the raw status from waitpid, not an exit code: an engine killed by SIGKILL gives "signal:
// 9".
std::string ExitStatusText(int status) {
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "exit code: " + std::to_string(WEXITSTATUS(status));
}

bool IsUsableExecutable(const std::string& path, bool owner_rules) {
  struct stat st {};
  // stat follows links, so a link to a regular file is judged by that file's type, owner and mode.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (access(path.c_str(), X_OK) != 0) return false;
  if (owner_rules) {
    if (st.st_uid != getuid() && st.st_uid != 0) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    if (!ResolvesThroughSafeFolders(path)) return false;
  }
  return true;
}

std::optional<std::string> ConfiguredEngineRefusal(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return "Go binary path must be absolute (it would depend on the folder the app was started from): " + path;
  }
  // One text answers for every failed check, so a file with the wrong owner or mode is also
  // reported as not found.
  if (!IsUsableExecutable(path, true)) return "Go binary not found at " + path;
  return std::nullopt;
}

// The environment, folder and settings store are kept by reference and must outlive this object.
EngineProcess::EngineProcess(const Environment& env, const UserFolder& folder, const ConfigStore& config,
                             EngineOptions options)
    : env_(env), folder_(folder), config_(config), options_(std::move(options)) {}

void EngineProcess::Diag(const std::string& line) const {
  if (options_.diagnostic) {
    options_.diagnostic(line);
  } else {
    std::cerr << line << std::endl;
  }
}

// Tries the environment variable, then the settings, then the folder of the application's own
// program. An unusable variable falls through to the next source, while an unusable settings path
// ends the search with an error. Only the settings path is held to the owner rules. With `quiet`,
// the choice is made without printing, so a start that resolves twice reports once.
Result<std::string> EngineProcess::ResolveExecutable(const VelarionConfig& config, bool quiet) const {
  auto say = [&](const std::string& line) {
    if (!quiet) Diag(line);
  };
  // An empty variable names no file; it counts as unset.
  if (auto from_env = PathVariable(env_, "VELARION_GO_BINARY"); from_env && IsValidUtf8(*from_env)) {
    if (IsUsableExecutable(*from_env, false)) {
      say("[resolver] Using VELARION_GO_BINARY env: " + *from_env);
      return *from_env;
    }
    say("[resolver] VELARION_GO_BINARY set but file not found: " + *from_env);
  }
  if (config.go_binary_path) {
    // A path the user chose and the settings keep is run or refused, never replaced.
    std::string path = ExpandHome(*config.go_binary_path, env_.HomeDir().value_or(""));
    if (auto refused = ConfiguredEngineRefusal(path)) {
      say("[resolver] config go_binary_path refused: " + *refused);
      return Fail(*refused);
    }
    say("[resolver] Using config go_binary_path: " + path);
    return path;
  }
  if (auto dir = env_.ExeDir()) {
    std::string beside = *dir + "/velarion-go";
    if (IsUsableExecutable(beside, false)) {
      say("[resolver] Using binary next to exe: " + beside);
      return beside;
    }
  }
  say("[resolver] Go binary not found. Set VELARION_GO_BINARY env var or go_binary_path in ~/.velarion/config.json");
  return Fail(
      "Go server binary not found. Set VELARION_GO_BINARY env var, or set go_binary_path in "
      "~/.velarion/config.json.");
}

Result<std::string> EngineProcess::LogPath() const {
  auto dir = folder_.Dir();
  if (!dir) return Fail(dir.error());
  // A failure to make the folder shows when the log is opened.
  static_cast<void>(MakeDirs(*dir, 0700));
  static_cast<void>(MakeDirs(*dir + "/logs", 0700));
  return *dir + "/logs/server.log";
}

std::string EngineProcess::ReadLogTail(size_t limit) const {
  auto dir = folder_.Dir();
  if (!dir) return "";
  int fd = open((*dir + "/logs/server.log").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return "";
  }
  // The size is read once, so lines the engine appends meanwhile are left out. With 10000 bytes
  // and a limit of 4000, reading starts at byte 6000.
  size_t size = static_cast<size_t>(st.st_size);
  size_t start = size > limit ? size - limit : 0;
  std::string bytes(size - start, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    // The file may have become shorter since its size was taken; what was read so far is kept and
    // the buffer is cut to it.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(got);
  // A cut inside a character starts at the next one.
  size_t skip = 0;
  // A UTF-8 character has at most three continuation bytes (10xxxxxx) after its first, so no more
  // than three are skipped. A tail that starts at byte 0 has no cut to repair.
  if (start > 0) {
    while (skip < 3 && skip < bytes.size() && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
  }
  return SanitizeUtf8(std::string_view(bytes).substr(skip));
}

// An unknown user folder is an error, but a missing or empty log is an ordinary answer in words.
Result<std::string> EngineProcess::ReadLog() const {
  if (auto dir = folder_.Dir(); !dir) return Fail(dir.error());
  std::string tail = ReadLogTail(4000);
  if (tail.empty()) return std::string("No server log found");
  return tail;
}

std::string EngineProcess::DescribeListener() const {
  std::string text = "Address already in use: 127.0.0.1:" + std::to_string(options_.port);
  // The holder may not be found; the message then ends after the port number.
  if (auto pid = ListenerOf(options_.port)) {
    auto name = ProcessName(*pid);
    text += " is held by " + (name ? *name : std::string("another program")) + " (pid " + std::to_string(*pid) + ")";
  }
  return text;
}

// Saves the values StopStaleEngine later compares with the live process. If the start time or
// program cannot be read, nothing is written, since such a record could not be matched.
void EngineProcess::WritePidRecord(const EngineChild& child) {
  auto path = folder_.Path("engine.pid");
  auto start = ProcessStartTime(child.pid);
  auto exe = ProcessExe(child.pid);
  if (!path || !start || !exe) return;
  Json record = Json::object();
  record["pid"] = child.pid;
  record["start_time"] = *start;
  record["executable"] = *exe;
  record["instance"] = child.instance;
  // Without the record a later shell only finds the port taken, and says by whom.
  static_cast<void>(WriteFileAtomic(*path, record.dump()));
}

void EngineProcess::RemovePidRecord(pid_t pid) {
  auto path = folder_.Path("engine.pid");
  if (!path) return;
  auto text = ReadWholeFile(*path);
  if (!text) return;
  auto doc = ReadJson(*text);
  // A record that names another pid belongs to another engine and stays. One that cannot be
  // parsed, or has no whole-number pid, is removed.
  if (doc && doc->value.is_object() && doc->value.value("pid", Json()).is_number_integer() &&
      doc->value["pid"].get<long long>() != pid) {
    return;
  }
  unlink(path->c_str());
}

// An engine left by an earlier shell (one killed before it could stop its child) holds the
// port. Only the process recorded in engine.pid is stopped, and only while it is still that
// engine: the same start time, the engine program this start would run, and the instance
// mark the earlier shell gave it. A record naming any other process stops nothing.
void EngineProcess::StopStaleEngine(const std::string& engine_exe) {
  auto path = folder_.Path("engine.pid");
  if (!path) return;
  auto text = ReadWholeFile(*path);
  if (!text) return;
  auto doc = ReadJson(*text);
  // The record is removed before it is checked, so each one is acted on at most once and a
  // malformed one does not linger.
  unlink(path->c_str());
  if (!doc || !doc->value.is_object()) return;
  const Json& r = doc->value;
  // The types are checked first because get<>() throws on a mismatch.
  if (!r.value("pid", Json()).is_number_integer() || !r.value("start_time", Json()).is_number_unsigned() ||
      !r.value("executable", Json()).is_string() || !r.value("instance", Json()).is_string()) {
    return;
  }
  auto pid = static_cast<pid_t>(r["pid"].get<long long>());
  auto start_time = r["start_time"].get<unsigned long long>();
  auto instance = r["instance"].get<std::string>();
  // For kill(), 0 and negative numbers mean process groups, and 1 is init. NewInstanceMark gives
  // an empty mark when randomness fails, and an empty mark identifies no engine.
  if (pid <= 1 || pid == getpid() || instance.empty()) return;
  auto engine = CanonicalPath(engine_exe);
  auto now_start = ProcessStartTime(pid);
  auto now_exe = ProcessExe(pid);
  if (!engine || !now_start || *now_start != start_time || !now_exe || *now_exe != *engine ||
      *now_exe != r["executable"].get<std::string>()) {
    return;
  }
  if (ProcessEnvironmentValue(pid, kEngineInstanceVariable) != instance) return;
  // An engine that leads its own group is signalled through the negative pid, which also reaches
  // the processes it started in that group.
  auto group = ProcessGroup(pid);
  pid_t target = group && *group == pid ? -pid : pid;
  kill(target, SIGINT);
  // This process is not our child, so waitpid cannot tell when it ends; its start time is polled
  // instead. After SIGKILL the wait is at most another second, 20 times 50 ms.
  for (int i = 0; i < kStopPolls && !Gone(pid, start_time); ++i) options_.clock->SleepFor(kStopPoll);
  if (!Gone(pid, start_time)) {
    kill(target, SIGKILL);
    for (int i = 0; i < 20 && !Gone(pid, start_time); ++i) options_.clock->SleepFor(50ms);
  }
}

std::string EngineWinePrefix(const Environment& env, const VelarionConfig& settings) {
  if (settings.ableton_path) {
    // A settings path outside any prefix gives an empty string and falls through to the
    // environment.
    if (std::string prefix = PrefixHolding(*settings.ableton_path); !prefix.empty()) return prefix;
  }
  if (auto prefix = PathVariable(env, "WINEPREFIX")) return *prefix;
  if (auto home = env.HomeDir()) return *home + "/.wine";
  return {};
}

// Forks and executes the engine, and returns its pid once the exec has succeeded. The argument and
// environment arrays are built before the fork, because the child of a threaded process must not
// allocate memory.
Result<pid_t> EngineProcess::Spawn(const std::string& exe, const std::vector<std::string>& args, int log_fd,
                                   const std::string& instance, const std::string& wine_prefix) {
  auto vars = env_.All();
  if (!wine_prefix.empty()) vars["WINEPREFIX"] = wine_prefix;
  // A variable that is set but empty is treated as unset and gets the default.
  if (auto origins = vars.find(kAllowedOrigins); origins == vars.end() || origins->second.empty()) {
    vars[kAllowedOrigins] = "velarion://app";
  }
  vars[kEngineInstanceVariable] = instance;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  // The pointers are taken only after the string list is complete; a growing vector would move its
  // strings and leave earlier pointers dangling. The same holds for argv below.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{exe};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Both ends close on exec, so a successful exec gives the parent end-of-file, while a failed one
  // sends errno through the pipe.
  int report[2];
  if (null_fd < 0 || pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    if (null_fd >= 0) close(null_fd);
    return Fail(exe + ": " + OsErrorText(err));
  }
  // Taken before the fork so that the child can compare it with its getppid().
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(null_fd);
    close(report[0]);
    close(report[1]);
    return Fail(exe + ": " + OsErrorText(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal would come. The child then has
    // another parent and leaves at once.
    if (getppid() != parent) _exit(127);
    // Copies made by dup2 do not carry close-on-exec, so the three standard streams survive the
    // exec.
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    // Descriptors the shell's libraries opened without close-on-exec stay out of the engine.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Ignored signals and the blocked mask survive exec; the engine starts clean.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(exe.c_str(), argv.data(), envp.data());
    int err = errno;
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first, and a later kill(-pid)
  // finds it.
  setpgid(pid, pid);
  close(null_fd);
  // While the parent held its own write end open, the read below would never see end-of-file.
  close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A whole int means that the exec failed. The child is exiting, so it is reaped here and leaves
  // no zombie.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    waitpid(pid, &status, 0);
    return Fail(exe + ": " + OsErrorText(child_errno));
  }
  return pid;
}

// The lock is held for the whole start, so a second caller waits and then finds the child this one
// started.
Result<pid_t> EngineProcess::Start() {
  auto lock = state_.Acquire();
  if (!lock) return Fail(lock.error());
  auto& state = **lock;
  auto config = config_.Load();
  // Settings that cannot be loaded do not prevent a start; the defaults are used.
  VelarionConfig settings = config ? *config : VelarionConfig{};

  if (state.child) {
    int status = 0;
    // 0 means that the child still runs, and its pid is returned as the result. Any other answer
    // means that it has ended, so its record is dropped and a new one is started.
    pid_t r = waitpid(state.child->pid, &status, WNOHANG);
    if (r == 0) return state.child->pid;
    state.child.reset();
  }

  // The stale engine must run the program this start would run; the choice is printed below.
  if (auto engine = ResolveExecutable(settings, true)) StopStaleEngine(*engine);

  bool free = false;
  for (int i = 0; i < kPortProbes; ++i) {
    if (LoopbackPortFree(options_.port)) {
      free = true;
      break;
    }
    options_.clock->SleepFor(kPortProbeGap);
  }
  if (!free) return Fail(DescribeListener());

  auto exe = ResolveExecutable(settings);
  if (!exe) return Fail(exe.error());
  auto log_path = LogPath();
  if (!log_path) return Fail(log_path.error());
  auto db_path = folder_.Path("state.db");
  if (!db_path) return Fail(db_path.error());

  // Runs only once the port is free and the paths are known. Its answer is just printed and does
  // not stop the start.
  if (before_start_ && settings.selected_daw) {
    if (std::string said = before_start_(DawArgument(*settings.selected_daw)); !said.empty()) Diag(said);
  }

  std::vector<std::string> args{"-port", std::to_string(options_.port)};
  if (settings.selected_daw) {
    args.push_back("-daw");
    args.push_back(DawArgument(*settings.selected_daw));
  }
  args.push_back("-db");
  args.push_back(*db_path);

  // Rotation comes before the open, because an open descriptor would follow the renamed file. The
  // rename replaces an earlier server.log.1.
  struct stat st {};
  if (stat(log_path->c_str(), &st) == 0 && st.st_size > options_.log_rotate_bytes) {
    rename(log_path->c_str(), (*log_path + ".1").c_str());
  }
  int log_fd = open(log_path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return Fail("Cannot open log file: " + OsErrorText(errno));
  std::string instance = NewInstanceMark();
  auto pid = Spawn(*exe, args, log_fd, instance, EngineWinePrefix(env_, settings));
  // The child has its own copies of this descriptor.
  close(log_fd);
  if (!pid) return Fail(pid.error());

  // An engine that fails early, on a bad database for example, ends within this window and is
  // reported as a failed start with the last 2000 bytes of its log.
  options_.clock->SleepFor(options_.early_exit_wait);
  int status = 0;
  pid_t r = waitpid(*pid, &status, WNOHANG);
  if (r < 0) {
    int err = errno;
    return Fail(*exe + ": " + OsErrorText(err));
  }
  if (r == *pid) {
    std::string tail = ReadLogTail(2000);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    std::string inner = "exited with " + ExitStatusText(status);
    if (!tail.empty()) inner += "\n" + tail;
    return Fail(*exe + ": " + inner);
  }
  // Only a child that outlived the window is recorded, so a failed start leaves no child and no
  // engine.pid.
  state.child = EngineChild{*pid, *exe, instance};
  WritePidRecord(*state.child);
  return *pid;
}

// Sends SIGINT to the whole group, waits about three seconds, then kills it. The child is reaped
// on either path before its pid record is removed.
void EngineProcess::GracefulStop(EngineChild& child) {
  kill(-child.pid, SIGINT);
  bool exited = false;
  for (int i = 0; i < kStopPolls; ++i) {
    int status = 0;
    pid_t r = waitpid(child.pid, &status, WNOHANG);
    // ECHILD means that the child was already reaped elsewhere, which also counts as ended.
    if (r == child.pid || (r < 0 && errno == ECHILD)) {
      exited = true;
      break;
    }
    options_.clock->SleepFor(kStopPoll);
  }
  if (!exited) {
    kill(-child.pid, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught or ignored, so this wait may block without a limit.
    waitpid(child.pid, &status, 0);
  }
  RemovePidRecord(child.pid);
}

Status EngineProcess::Stop() {
  // An engine stopped on purpose is not brought back.
  watched_.store(-1);
  // The watch is already off at this point, so the exit that GracefulStop causes cannot be claimed
  // and answered with a restart.
  auto lock = state_.Acquire();
  if (!lock) return Fail(lock.error());
  auto& state = **lock;
  if (state.child) {
    GracefulStop(*state.child);
    state.child.reset();
  }
  return Ok();
}

void EngineProcess::StopForExit() {
  watched_.store(-1);
  auto lock = state_.Acquire();
  if (!lock) return;
  auto& state = **lock;
  if (state.child) {
    GracefulStop(*state.child);
    state.child.reset();
  }
}

// Asking also reaps: a child found ended is dropped from the record, and the next call answers
// false without a system call.
Result<bool> EngineProcess::Running() {
  auto lock = state_.Acquire();
  if (!lock) return Fail(lock.error());
  auto& state = **lock;
  if (!state.child) return false;
  int status = 0;
  pid_t r = waitpid(state.child->pid, &status, WNOHANG);
  if (r < 0) return Fail(OsErrorText(errno));
  if (r == state.child->pid) {
    state.child.reset();
    return false;
  }
  return true;
}

// With a limit of 3 and a window of 60 s, restarts at 0, 10 and 20 s pass and one at 30 s is
// refused. At 60 s the first has left the window and another passes. Refusals are not counted.
bool RestartBudget::Take(Clock::TimePoint now) {
  while (!spent_.empty() && now - spent_.front() >= window_) spent_.pop_front();
  if (static_cast<int>(spent_.size()) >= limit_) return false;
  spent_.push_back(now);
  return true;
}

// The thread starts in the initializer list and uses the other members at once. `thread_` is
// declared last in the class so that they are all constructed before it.
EngineWatch::EngineWatch(EngineProcess& engine, std::function<void()> restart,
                         std::function<void(const std::string&)> log, Clock& clock, std::chrono::milliseconds poll)
    : engine_(engine),
      restart_(std::move(restart)),
      log_(std::move(log)),
      clock_(clock),
      poll_(poll),
      budget_(3, std::chrono::minutes(1)),
      thread_([this] { Run(); }) {}

EngineWatch::~EngineWatch() { Stop(); }

void EngineWatch::Stop() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the thread's test of
    // the flag and its wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Callers that arrive together all wait here until the one join is done.
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

void EngineWatch::Run() {
  // The mutex is held during each Check and released only while waiting, so Stop cannot set its
  // flag until a restart in progress has returned.
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, poll_, [this] { return stopping_; })) Check();
}

// Looks for the exit with WNOWAIT, which leaves the child to be reaped by a start, a status query
// or a stop.
void EngineWatch::Check() {
  pid_t pid = engine_.Watched();
  if (pid <= 0) return;
  // With WNOHANG, waitid also returns 0 when nothing has ended. The zeroed si_pid then differs
  // from `pid`, which tells the two cases apart.
  siginfo_t info{};
  int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  // ECHILD: a status question reaped it first; it exited all the same.
  bool exited = (r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD);
  // Claiming swaps the watched pid for -1 in one step, so one exit leads to at most one restart,
  // and to none if a stop came first.
  if (!exited || !engine_.ClaimExit(pid)) return;
  // This word stays when the child was reaped elsewhere, because its status is then no longer
  // available.
  std::string how = "exited";
  if (r == 0) {
    how = info.si_code == CLD_EXITED ? "exit code: " + std::to_string(info.si_status)
                                     : "signal: " + std::to_string(info.si_status);
  }
  // A refused restart leaves the watch off, so the engine stays down until something starts and
  // watches it again.
  if (!budget_.Take(clock_.Now())) {
    log_("[engine] the engine (pid " + std::to_string(pid) + ") exited (" + how +
         "); not restarted: it was restarted 3 times within a minute");
    return;
  }
  log_("[engine] the engine (pid " + std::to_string(pid) + ") exited (" + how + "); starting it again");
  restart_();
}

}  // namespace velarion::desktop
