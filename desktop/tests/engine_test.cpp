// The engine child through the headless channel: start, stop, status, the log, the port and
// the pid record; where what is checked is a wait (the start window, the stop grace, the
// probes of a busy port), the shell's engine supervisor runs in this process on a clock the
// test moves. Tests named FixedPorts* need 127.0.0.1:9876 and take turns.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app_harness.h"
#include "manual_clock.h"
#include "process/engine_process.h"
#include "process/process_table.h"
#include "settings/config.h"
#include "settings/sealer.h"
#include "support/ws_client.h"
#include "system/environment.h"
#include "system/user_folder.h"

extern char** environ;

namespace velarion::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velarion::testing::ChildProcess;
using velarion::testing::TempDir;

OJson Config(const std::string& daw) {
  return {{"anthropic_api_key", nullptr}, {"ableton_path", nullptr}, {"first_run_complete", true},
          {"selected_daw", daw},          {"project_path", nullptr}, {"go_binary_path", nullptr},
          {"app_mode", nullptr}};
}

std::optional<OJson> WaitRecord(const std::string& path) {
  if (!WaitUntil([&] { return fs::exists(path); }, 5s)) return std::nullopt;
  return OJson::parse(ReadFile(path));
}

// The shell's engine supervisor as the application builds it, in this process, with HOME in
// a fresh folder and the time on `clock`. The engine child dies with the thread that forked
// it, so the test's own thread starts it.
struct Supervisor {
  TempDir home;
  FixedEnvironment env;
  UserFolder folder{env};
  Sealer sealer{DefaultKeySources(std::nullopt, [this] { return folder.Path(".seal-key"); })};
  ConfigStore config{folder, sealer};
  ManualClock clock;
  std::vector<std::string> diagnostics;
  EngineProcess engine{
      env, folder, config,
      EngineOptions{
          .port = 9876, .diagnostic = [this](const std::string& l) { diagnostics.push_back(l); }, .clock = &clock}};

  // `extra` is added to the test's environment, as the application would pass it on.
  explicit Supervisor(const Env& extra) {
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) env.vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) env.vars[k] = v;
    env.home = home.path();
    env.vars["HOME"] = home.path();
  }
  ~Supervisor() {
    ClockDriver driver(clock);
    engine.StopForExit();
  }
  std::string velarion_dir() const { return home.path() + "/.velarion"; }
  bool EngineListening() const {
    std::error_code ec;
    std::string log = velarion_dir() + "/logs/server.log";
    return fs::exists(log, ec) && ReadFile(log).find("fake engine listening") != std::string::npos;
  }
};

// True once a child of this process has exited, without reaping it.
bool ChildExited(pid_t pid = -1) {
  siginfo_t info{};
  int r = waitid(pid < 0 ? P_ALL : P_PID, pid < 0 ? 0 : static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  return r == 0 && info.si_pid != 0;
}

// A listener on 127.0.0.1:`port` that accepts nothing.
struct Listener {
  int fd = -1;
  explicit Listener(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

TEST(FixedPortsEngine, StartRecordsItsCommandLineAndReturnsTheRunningPid) {
  TempDir scratch;
  std::string record = scratch.path() + "/record.json";
  AppHarness app(
      Env{{"VELARION_GO_BINARY", FAKE_ENGINE}, {"FAKE_ENGINE_RECORD", record}, {"VELARION_ALLOWED_ORIGINS", ""}});
  ASSERT_TRUE(app.Call("set_config", {{"config", Config("Ableton")}}).ok());
  auto started = app.Call("start_server");
  ASSERT_TRUE(started.ok()) << started.err();
  int pid = started.value().get<int>();
  auto rec = WaitRecord(record);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["argv"],
            OJson::parse(R"(["-port","9876","-daw","ableton","-db",")" + app.home() + R"(/.velarion/state.db"])"));
  EXPECT_EQ((*rec)["allowed_origins"], "velarion://app");
  EXPECT_EQ((*rec)["stdin"], "/dev/null");
  EXPECT_EQ((*rec)["pid"], pid);
  EXPECT_EQ((*rec)["pgid"], pid);
  EXPECT_NE(app.process().Stderr().find(std::string("[resolver] Using VELARION_GO_BINARY env: ") + FAKE_ENGINE),
            std::string::npos);
  EXPECT_EQ(app.Call("start_server").value(), pid);
  EXPECT_EQ(app.Call("server_status").value(), true);
  EXPECT_TRUE(fs::exists(app.velarion_dir() + "/engine.pid"));
  EXPECT_EQ(FileMode(app.velarion_dir() + "/logs/server.log"), 0600u);
  EXPECT_NE(app.Call("read_server_log").value().get<std::string>().find("fake engine listening"), std::string::npos);

  EXPECT_TRUE(app.Call("stop_server").value().is_null());
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(app.Call("server_status").value(), false);
  EXPECT_FALSE(fs::exists(app.velarion_dir() + "/engine.pid"));
}

TEST(FixedPortsEngine, SettingsPathOriginsSetByTheUserAndAbsentDawPassThrough) {
  TempDir scratch;
  std::string record = scratch.path() + "/record.json";
  AppHarness app(Env{{"FAKE_ENGINE_RECORD", record}, {"VELARION_ALLOWED_ORIGINS", "http://localhost:5173"}});
  ASSERT_TRUE(app.Call("set_go_binary_path", {{"path", FAKE_ENGINE}}).ok());
  EXPECT_EQ(app.Call("get_config").value()["go_binary_path"], FAKE_ENGINE);
  ASSERT_TRUE(app.Call("start_server").ok());
  EXPECT_NE(app.process().Stderr().find(std::string("[resolver] Using config go_binary_path: ") + FAKE_ENGINE),
            std::string::npos);
  auto rec = WaitRecord(record);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["argv"], OJson::parse(R"(["-port","9876","-db",")" + app.home() + R"(/.velarion/state.db"])"));
  EXPECT_EQ((*rec)["allowed_origins"], "http://localhost:5173");
}

// The engine looks for Live's browser database in the Wine prefix the application found
// Live in: the one holding the saved Remote Scripts folder, else WINEPREFIX, else ~/.wine.
TEST(FixedPortsEngine, TheEngineGetsTheWinePrefixLiveWasFoundIn) {
  TempDir scratch;
  std::string record = scratch.path() + "/record.json";
  std::string scripts =
      scratch.path() + "/live-prefix/drive_c/ProgramData/Ableton/Live 12 Suite/Resources/MIDI Remote Scripts";
  struct Case {
    OJson ableton_path;
    std::string env_prefix;
    std::string want;  // "~" stands for the application's home
  } cases[] = {
      {scripts, scratch.path() + "/default-prefix", scratch.path() + "/live-prefix"},
      {nullptr, scratch.path() + "/default-prefix", scratch.path() + "/default-prefix"},
      {nullptr, "", "~/.wine"},
      {nullptr, "~/prefix", "~/prefix"},  // quoted where it was set: no shell expanded it
  };
  for (const auto& c : cases) {
    fs::remove(record);
    AppHarness app(
        Env{{"VELARION_GO_BINARY", FAKE_ENGINE}, {"FAKE_ENGINE_RECORD", record}, {"WINEPREFIX", c.env_prefix}});
    OJson config = Config("ableton");
    config["ableton_path"] = c.ableton_path;
    ASSERT_TRUE(app.Call("set_config", {{"config", config}}).ok());
    ASSERT_TRUE(app.Call("start_server").ok());
    auto rec = WaitRecord(record);
    ASSERT_TRUE(rec);
    std::string want = c.want[0] == '~' ? app.home() + c.want.substr(1) : c.want;
    EXPECT_EQ((*rec)["wine_prefix"], want) << c.ableton_path;
    EXPECT_TRUE(app.Call("stop_server").ok());
  }
}

// With FL Studio chosen every start, a restart too, first makes sure the MIDI loopback's
// ports exist: the application's loopback host is started, once, when they are missing (on
// this machine it has no sequencer and says so), and not when they are there or when
// another DAW is chosen.
TEST(FixedPortsEngine, AStartWithFlStudioStartsTheLoopbackHostWhenItsPortsAreMissing) {
  if (::access("/dev/snd/seq", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  const std::string host_failed =
      "[midi] Failed to create MIDI loopback: ALSA MIDI sequencer not available. Load the snd-seq kernel module";
  struct Case {
    std::string daw;
    bool ports;
    size_t hosts_per_start;
  };
  for (const Case& c : {Case{"flstudio", false, 1}, Case{"flstudio", true, 0}, Case{"reaper", false, 0}}) {
    SCOPED_TRACE(c.daw + (c.ports ? " with the ports" : " without the ports"));
    Env env{{"VELARION_GO_BINARY", FAKE_ENGINE}, {"VELARION_MIDI_BACKEND", "loopback"}};
    if (c.ports) env["VELARION_MIDI_LOOPBACK"] = "Velarion (A)=127.0.0.1:1";
    AppHarness app(env);
    ASSERT_TRUE(app.Call("set_config", {{"config", Config(c.daw)}}).ok());
    auto hosts = [&] {
      std::string err = app.process().Stderr();
      size_t n = 0;
      for (size_t at = err.find(host_failed); at != std::string::npos; at = err.find(host_failed, at + 1)) ++n;
      return n;
    };
    for (size_t start = 1; start <= 2; ++start) {
      auto started = app.Call("start_server");
      ASSERT_TRUE(started.ok()) << started.err();                    // the engine runs all the same
      EXPECT_EQ(app.Call("start_server").value(), started.value());  // a running engine: nothing to prepare
      ASSERT_TRUE(app.Call("stop_server").ok());
      if (c.hosts_per_start > 0) {
        EXPECT_TRUE(WaitUntil([&] { return hosts() >= start; }, 5s));
      }
      EXPECT_EQ(hosts(), start * c.hosts_per_start) << app.process().Stderr();
    }
  }
}

TEST(FixedPortsEngine, EarlyExitReportsStatusAndLogTail) {
  Supervisor s(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}, {"FAKE_ENGINE_MODE", "boom"}});
  // The start window ends only after the engine has gone.
  ClockDriver driver(s.clock, [](Clock::TimePoint) { return ChildExited(); });
  auto started = s.engine.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), std::string(FAKE_ENGINE) + ": exited with exit code: 3\nboom");
  EXPECT_EQ(s.engine.Running().value(), false);
}

TEST(FixedPortsEngine, ALargeLogIsSetAsideBeforeAStart) {
  Supervisor s(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}});
  fs::create_directories(s.velarion_dir() + "/logs");
  std::string log = s.velarion_dir() + "/logs/server.log";
  WriteFile(log, std::string(10 * 1024 * 1024 + 1, 'x'), 0600);
  {
    ClockDriver driver(s.clock);
    auto started = s.engine.Start();
    ASSERT_TRUE(started) << started.error();
  }
  EXPECT_EQ(fs::file_size(log + ".1"), 10u * 1024 * 1024 + 1);
  EXPECT_LT(fs::file_size(log), 1024u);
}

TEST(FixedPortsEngine, StopKillsAnEngineThatIgnoresInterrupt) {
  Supervisor s(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}, {"FAKE_ENGINE_MODE", "ignore_int"}});
  int pid = -1;
  {
    // The engine must be ignoring the interrupt before the stop sends it.
    ClockDriver driver(s.clock, [&](Clock::TimePoint) { return s.EngineListening(); });
    auto started = s.engine.Start();
    ASSERT_TRUE(started) << started.error();
    pid = *started;
  }
  auto before = s.clock.Now();
  std::vector<Clock::Duration> killed_early;  // the times of wakes at which it was gone
  {
    ClockDriver driver(s.clock, [&](Clock::TimePoint) {
      if (!ProcessAlive(pid)) killed_early.push_back(s.clock.Now() - before);
      return true;
    });
    EXPECT_TRUE(s.engine.Stop());
  }
  EXPECT_TRUE(killed_early.empty());
  EXPECT_GE(s.clock.Now() - before, 2500ms);
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(s.engine.Running().value(), false);
}

TEST(FixedPortsEngine, EndOfInputStopsTheEngine) {
  AppHarness app(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}});
  int pid = app.Call("start_server").value().get<int>();
  app.process().CloseStdin();
  EXPECT_EQ(app.process().Wait(10s), 0);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, 1s));
}

TEST(FixedPortsEngine, TerminationSignalStopsTheEngine) {
  AppHarness app(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}});
  int pid = app.Call("start_server").value().get<int>();
  app.process().Signal(SIGTERM);
  EXPECT_EQ(app.process().Wait(10s), 0);
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(FixedPortsEngine, KilledShellTakesTheEngineAlong) {
  AppHarness app(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}, {"FAKE_ENGINE_MODE", "ignore_int"}});
  int pid = app.Call("start_server").value().get<int>();
  app.process().Signal(SIGKILL);
  app.process().Wait(5s);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, 1s));
}

// The pid the engine record names while that process lives; -1 otherwise.
int RecordedLiveEngine(const std::string& velarion_dir) {
  std::error_code ec;
  std::string path = velarion_dir + "/engine.pid";
  if (!fs::exists(path, ec)) return -1;
  auto record = OJson::parse(ReadFile(path), nullptr, false);
  if (!record.is_object() || !record["pid"].is_number_integer()) return -1;
  int pid = record["pid"].get<int>();
  return ProcessAlive(pid) ? pid : -1;
}

TEST(FixedPortsEngine, AnEngineThatDiesIsStartedAgainThreeTimesAMinuteButNotAfterAStop) {
  AppHarness app(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}});
  // A stopped engine stays stopped.
  ASSERT_TRUE(app.Call("start_server").ok());
  ASSERT_TRUE(app.Call("stop_server").ok());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.Call("server_status").value(), false);

  auto started = app.Call("start_server");
  ASSERT_TRUE(started.ok()) << started.err();
  int pid = started.value().get<int>();
  // Killed from outside, it comes back without being asked, each time as a new process.
  for (int restart = 1; restart <= 3; ++restart) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int next = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
          next = RecordedLiveEngine(app.velarion_dir());
          return next > 0 && next != pid;
        },
        10s))
        << "restart " << restart << "\n"
        << app.process().Stderr();
    EXPECT_EQ(app.Call("start_server").value(), next);
    pid = next;
  }
  EXPECT_NE(app.process().Stderr().find(") exited (signal: 9); starting it again"), std::string::npos);
  // A fourth death within the minute is left to the user.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(WaitUntil(
      [&] { return app.process().Stderr().find("not restarted: it was restarted 3 times") != std::string::npos; }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(app.Call("server_status").value(), false);
}

TEST(FixedPortsEngine, AnEngineThatDiesDuringItsStartIsNotStartedAgain) {
  AppHarness app(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}, {"FAKE_ENGINE_MODE", "boom"}});
  EXPECT_FALSE(app.Call("start_server").ok());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(app.process().Stderr().find("[engine]"), std::string::npos);
  EXPECT_EQ(app.Call("server_status").value(), false);
}

TEST(FixedPortsEngine, BusyPortIsReportedAndItsListenerLives) {
  Listener listener(9876);
  ASSERT_GE(listener.fd, 0);
  {
    Supervisor s(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}});
    ClockDriver driver(s.clock);
    auto started = s.engine.Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Address already in use: 127.0.0.1:9876 is held by desktop_e2e_test (pid " +
                                   std::to_string(getpid()) + ")");
  }
  AppHarness app(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}});
  auto state = app.Call("check_connections");
  ASSERT_TRUE(state.ok()) << state.err();
  // The check is a TCP connect: whatever listens on the engine's port answers it.
  EXPECT_EQ(state.value()["velarion"], true);
  EXPECT_EQ(state.value()["strudel"], true);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int listening = 0;
  len = sizeof listening;
  getsockopt(listener.fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
  EXPECT_EQ(listening, 1);
}

TEST(FixedPortsEngine, OnlyAnEngineThisApplicationStartedIsStoppedBeforeAStart) {
  TempDir scratch;
  Supervisor s(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}});
  fs::create_directories(s.velarion_dir());
  std::string pid_file = s.velarion_dir() + "/engine.pid";
  fs::copy_file("/bin/sleep", scratch.path() + "/sleep");
  const std::string sleep_exe = fs::canonical(scratch.path() + "/sleep").string();
  const std::string engine_exe = fs::canonical(FAKE_ENGINE).string();
  const std::string mark = "0123456789abcdef0123456789abcdef";

  struct Row {
    const char* name;
    bool engine;             // runs the engine program, else a copy of sleep
    bool marked;             // carries the instance mark in its environment
    std::string executable;  // what the record says it runs ("" for the truth)
    bool right_start;        // the record has its real start time
    std::string instance;    // the mark in the record
    bool stopped;
  };
  const Row rows[] = {
      {"another program under the engine's name", false, false, engine_exe, true, mark, false},
      {"another program, its own path and start time", false, false, "", true, mark, false},
      {"another program carrying the mark", false, true, "", true, mark, false},
      {"an engine started by hand, without the mark", true, false, "", true, mark, false},
      {"a record of an older shell, without a mark", true, true, "", true, "", false},
      {"the mark of another start", true, true, "", true, "ffff", false},
      {"a pid reused since the record was made", true, true, "", false, mark, false},
      {"an engine a crashed shell left behind", true, true, "", true, mark, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Env env;
    if (r.marked) env["VELARION_ENGINE_INSTANCE"] = mark;
    ChildProcess other(r.engine ? FAKE_ENGINE : scratch.path() + "/sleep",
                       r.engine ? std::vector<std::string>{} : std::vector<std::string>{"30"}, env);
    if (r.engine) {
      ASSERT_TRUE(other.WaitForStderr("fake engine listening"));
    }
    auto start = ProcessStartTime(other.pid());
    ASSERT_TRUE(start.has_value());
    OJson record{{"pid", other.pid()},
                 {"start_time", r.right_start ? *start : *start + 1},
                 {"executable", r.executable.empty() ? (r.engine ? engine_exe : sleep_exe) : r.executable}};
    if (!r.instance.empty()) record["instance"] = r.instance;
    WriteFile(pid_file, record.dump());

    {
      // The earlier engine gets its interrupt; the time it is given runs out only once it
      // has gone, so it is seen to stop by the interrupt, not by the kill after.
      ClockDriver driver(s.clock, [&](Clock::TimePoint) { return !r.stopped || ChildExited(other.pid()); });
      auto started = s.engine.Start();
      ASSERT_TRUE(started) << started.error();
    }
    if (r.stopped) {
      EXPECT_EQ(other.Wait(5s), 0);
    } else {
      EXPECT_TRUE(ProcessAlive(other.pid()));
      other.Signal(SIGKILL);
      other.Wait(5s);
    }
    ClockDriver driver(s.clock);
    ASSERT_TRUE(s.engine.Stop());
  }

  // The record the shell writes carries the mark its engine got.
  Supervisor marked(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}});
  Result<pid_t> pid = Fail("not started");
  {
    ClockDriver driver(marked.clock);
    pid = marked.engine.Start();
  }
  ASSERT_TRUE(pid) << pid.error();
  OJson written = OJson::parse(ReadFile(marked.velarion_dir() + "/engine.pid"));
  EXPECT_EQ(written["pid"], *pid);
  EXPECT_EQ(written["executable"], engine_exe);
  ASSERT_TRUE(written["instance"].is_string());
  EXPECT_EQ(written["instance"].get<std::string>().size(), 32u);
  EXPECT_EQ(ProcessEnvironmentValue(*pid, "VELARION_ENGINE_INSTANCE"), written["instance"].get<std::string>());
}

TEST(FixedPortsEngine, RealEngineAnswersThePingAndNeverLogsTheToken) {
  // The engine the build copied beside the application.
  AppHarness app(Env{{"VELARION_ALLOWED_ORIGINS", ""}});
  ASSERT_TRUE(app.Call("set_config", {{"config", Config("strudel")}}).ok());
  auto started = app.Call("start_server");
  ASSERT_TRUE(started.ok()) << started.err();
  std::string beside = fs::path(VELARION_APP).parent_path().string() + "/velarion-go";
  EXPECT_NE(app.process().Stderr().find("[resolver] Using binary next to exe: " + beside), std::string::npos)
      << app.process().Stderr();
  EXPECT_EQ(app.process().Stderr().find("VELARION_GO_BINARY"), std::string::npos);
  OJson state;
  ASSERT_TRUE(WaitUntil(
      [&] {
        state = app.Call("check_connections").value();
        return state["velarion"] == true;
      },
      10s));
  EXPECT_EQ(state["strudel"], true);
  EXPECT_EQ(state["flstudio"], false);
  // The page polls the check all day: each one is a bare TCP connect, never a client the
  // engine sets up for, restores lessons and sessions for, or logs.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(app.Call("check_connections").value()["velarion"], true);

  {
    velarion::testing::WsClient client(9876, "/", "velarion://app");
    client.SendJson({{"type", "set_auth_token"}, {"token", "T0K-9f3"}});
    client.SendJson({{"type", "ping"}});
    EXPECT_TRUE(client.ReadType("pong"));
  }
  EXPECT_THROW(velarion::testing::WsClient(9876, "/", "http://evil.example"), std::exception);
  ASSERT_TRUE(app.Call("stop_server").ok());
  std::string log = ReadFile(app.velarion_dir() + "/logs/server.log");
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find("T0K-9f3"), std::string::npos);
  // Only the test's own client reached the engine's set-up (the other origin is refused).
  size_t connected = 0;
  for (size_t at = log.find("Client connected"); at != std::string::npos; at = log.find("Client connected", at + 1)) {
    ++connected;
  }
  EXPECT_EQ(connected, 1u) << log;
  for (const char* line : {"Active session restored", "Session saved", "Skipping save"}) {
    EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(Health, ProcessNamesAsTheProcessTableShowsThem) {
  TempDir scratch;
  struct Case {
    std::string name;
    const char* flag;
    bool expected;
  };
  std::vector<Case> cases = {
      {"FL64.exe", "flstudio", true},
      {"fl64.exe", "flstudio", false},
      {"REAPER.EXE", "reaper", false},
      {"Ableton Live 12 Suite.exe", "ableton", true},
  };
  AppHarness app;
  for (const auto& c : cases) {
    std::string path = scratch.path() + "/" + c.name;
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    ChildProcess named(path, {"30"});
    // Until the child has started the copy, the process table shows it under this test's name.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::error_code ec;
          return fs::read_symlink("/proc/" + std::to_string(named.pid()) + "/exe", ec) == path;
        },
        5s))
        << c.name;
    auto state = app.Call("check_connections");
    ASSERT_TRUE(state.ok()) << state.err();
    EXPECT_EQ(state.value()[c.flag], c.expected) << c.name;
    named.Signal(SIGKILL);
    named.Wait();
  }
}

TEST(Health, QuickChecksEachGetTheirAnswer) {
  AppHarness app;
  for (int id = 1; id <= 3; ++id) {
    app.process().WriteStdin(OJson{{"id", id}, {"cmd", "check_connections"}, {"args", OJson::object()}}.dump() + "\n");
  }
  std::set<int> ids;
  for (int i = 0; i < 3; ++i) {
    auto line = app.process().ReadStdoutLine(10s);
    ASSERT_TRUE(line);
    auto answer = OJson::parse(*line);
    ASSERT_TRUE(answer.contains("ok")) << *line;
    std::vector<std::string> keys;
    for (auto& [k, v] : answer["ok"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ableton", "flstudio", "reaper", "strudel", "velarion", "dashboard"}));
    ids.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3}));
}

TEST(EngineLog, TailStartsAtAWholeCharacterAndReplacesBadBytes) {
  AppHarness app;
  EXPECT_EQ(app.Call("read_server_log").value(), "No server log found");
  fs::create_directories(app.velarion_dir() + "/logs");
  std::string path = app.velarion_dir() + "/logs/server.log";
  WriteFile(path, "");
  EXPECT_EQ(app.Call("read_server_log").value(), "No server log found");

  // 5,000 bytes whose cut (4,000 from the end) falls inside "é".
  std::string log = std::string(999, 'a') + "\xC3\xA9" + std::string(3999, 'b');
  ASSERT_EQ(log.size(), 5000u);
  WriteFile(path, log);
  std::string tail = app.Call("read_server_log").value().get<std::string>();
  EXPECT_EQ(tail, std::string(3999, 'b'));

  WriteFile(path, "ok \xFF done");
  EXPECT_EQ(app.Call("read_server_log").value(), "ok \xEF\xBF\xBD done");
}

TEST(AppStart, NoDisplayMeansExit101) {
  AppHarness app(Env{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {});
  EXPECT_EQ(app.process().Wait(20s), 101);
  EXPECT_NE(app.process().Stderr().find("--headless"), std::string::npos);
}

TEST(Window, CloseRequestStopsTheEngine) {
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (runs under xvfb-run)";
  AppHarness app(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}}, {"--commands-stdin"});
  auto started = app.Call("start_server");
  ASSERT_TRUE(started.ok()) << started.err();
  int pid = started.value().get<int>();
  ChildProcess closer(X_CLOSE, {"Velarion", "30"});
  EXPECT_EQ(closer.Wait(40s), 0) << closer.Stderr();
  EXPECT_EQ(app.process().Wait(20s), 0) << app.process().Stderr();
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(Window, InterruptStopsTheEngine) {
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (runs under xvfb-run)";
  AppHarness app(Env{{"VELARION_GO_BINARY", FAKE_ENGINE}}, {"--commands-stdin"});
  auto started = app.Call("start_server");
  ASSERT_TRUE(started.ok()) << started.err();
  int pid = started.value().get<int>();
  app.process().Signal(SIGINT);
  EXPECT_EQ(app.process().Wait(20s), 0) << app.process().Stderr();
  EXPECT_FALSE(ProcessAlive(pid));
}

}  // namespace
}  // namespace velarion::desktop::testing
