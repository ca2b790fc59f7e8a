// Launches through the built application under the machine's own Debian wine64, of 64-bit
// Windows programs built with mingw-w64: one that Wine names and then cannot load (it imports
// from a DLL that is never beside it), and one that runs. Cold prefixes (Wine makes each at
// that start) and a warm one, with busy threads beside them as a build running beside
// Velarion would be. Runs where Debian's wine64 and mingw-w64 are installed, as scripts/setup
// installs them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_harness.h"
#include "process/process_table.h"

namespace velarion::desktop::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDebianWine = "/usr/lib/wine/wine64";
constexpr const char* kDebianWineServer = "/usr/lib/wine/wineserver";
// Upper-cased, so that the health check of a test running beside this one (it matches DAW
// names exactly) never takes the running program for Live.
constexpr const char* kLiveExe = "ABLETON LIVE 12 SUITE.EXE";

// Busy threads, one per two cores, for as long as the object lives (ten minutes at most).
class CpuLoad {
 public:
  CpuLoad() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency() / 2);
    auto until = std::chrono::steady_clock::now() + 10min;
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this, until] {
        unsigned long spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
          if (++spins % (1u << 20) == 0 && std::chrono::steady_clock::now() > until) return;
        }
      });
    }
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Ends every Windows process of the prefixes it was given, and their Wine server, when it
// goes: the programs that run, and the servers Wine leaves for a few seconds after.
class Prefixes {
 public:
  explicit Prefixes(std::string root) : root_(std::move(root)) {}
  ~Prefixes() {
    for (const auto& p : made_) Remove(p);
  }
  Prefixes(const Prefixes&) = delete;
  Prefixes& operator=(const Prefixes&) = delete;

  std::string New(const std::string& name) {
    made_.push_back(root_ + "/" + name);
    return made_.back();
  }
  static void Kill(const std::string& prefix) {
    velarion::testing::ChildProcess server(kDebianWineServer, {"-k"}, {{"WINEPREFIX", prefix}});
    server.Wait(30s);
  }
  static void Remove(const std::string& prefix) {
    Kill(prefix);
    std::error_code ec;
    std::filesystem::remove_all(prefix, ec);
  }

 private:
  std::string root_;
  std::vector<std::string> made_;
};

// A Live folder validated by hand, holding `program` as Live's executable.
std::string LiveFolder(const std::string& where, const std::string& program) {
  std::filesystem::create_directories(where + "/Resources/MIDI Remote Scripts");
  std::filesystem::create_directories(where + "/Program");
  std::filesystem::copy_file(program, where + "/Program/" + kLiveExe);
  return where;
}

struct Launched {
  std::string label;
  Answer answer;
};

// One launch from a fresh application (its own HOME) in `prefix`, with Debian's wine64 as
// the only Wine: nothing named wine on PATH. Prints how long the answer took.
Answer LaunchLive(const std::string& label, const std::string& no_wine, const std::string& live,
                  const std::string& prefix) {
  AppHarness app({{"WINEPREFIX", prefix},
                  {"PATH", no_wine},
                  {"DISPLAY", ""},
                  {"WINEDEBUG", ""},
                  {"VELARION_MIDI_BACKEND", "loopback"}});
  auto began = std::chrono::steady_clock::now();
  Answer a = app.Call("launch_ableton", {{"installPath", live}}, 120s);
  std::printf("%s: answered in %.1f s\n", label.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  return a;
}

bool LiveRuns() {
  auto names = ProcessNames();
  return std::find(names.begin(), names.end(), kLiveExe) != names.end();
}

TEST(WineLaunch, A64BitProgramWhoseImportsFailIsAFailureNamingTheDllColdAndWarmUnderLoad) {
#if !defined(WINE_NEEDS_ABSENT_EXE) || !defined(WINE_STAYS_EXE)
  GTEST_SKIP() << "this build has no Windows test programs (mingw-w64 missing)";
#else
  if (::access(kDebianWine, X_OK) != 0) GTEST_SKIP() << "Debian's wine64 is not installed";
  velarion::testing::TempDir tmp;
  std::filesystem::create_directories(tmp.path() + "/no-wine");
  const std::string no_wine = tmp.path() + "/no-wine";
  const std::string failing = LiveFolder(tmp.path() + "/failing/Live 12 Suite", WINE_NEEDS_ABSENT_EXE);
  const std::string running = LiveFolder(tmp.path() + "/running/Live 12 Suite", WINE_STAYS_EXE);
  Prefixes prefixes(tmp.path());
  CpuLoad load;
  std::vector<Launched> failures;

  // Cold: a prefix of its own for each, a few at a time; each but the first is removed once
  // answered (Wine makes some 700 MB in each).
  constexpr int kCold = 10;
  std::vector<std::string> cold;
  for (int i = 0; i < kCold; ++i) cold.push_back(prefixes.New("cold-" + std::to_string(i)));
  const int at_once = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
  std::vector<Answer> cold_answers(kCold);
  for (int first = 0; first < kCold; first += at_once) {
    std::vector<std::thread> batch;
    for (int i = first; i < std::min(kCold, first + at_once); ++i) {
      batch.emplace_back([&, i] {
        cold_answers[i] = LaunchLive("cold " + std::to_string(i), no_wine, failing, cold[i]);
        if (i > 0) Prefixes::Remove(cold[i]);
      });
    }
    for (auto& t : batch) t.join();
  }
  for (int i = 0; i < kCold; ++i) failures.push_back({"cold " + std::to_string(i), cold_answers[i]});

  // Warm: the first cold prefix again, its Wine server stopped before every other start.
  const std::string& warm = cold[0];
  for (int i = 0; i < 10; ++i) {
    if (i % 2 == 1) Prefixes::Kill(warm);
    std::string label = "warm " + std::to_string(i);
    failures.push_back({label, LaunchLive(label, no_wine, failing, warm)});
  }

  for (const auto& f : failures) {
    SCOPED_TRACE(f.label);
    if (f.answer.ok()) {
      ADD_FAILURE() << "answered as started: " << f.answer.line.dump();
      continue;
    }
    const std::string err = f.answer.err();
    EXPECT_EQ(err.rfind("Failed to launch Ableton: ", 0), 0u) << err;
    EXPECT_NE(err.find("err:module:import_dll Library velabsent.dll (which is needed by"), std::string::npos) << err;
    EXPECT_NE(err.find(std::string(kLiveExe) + "\") not found"), std::string::npos) << err;
    EXPECT_EQ(err.find("32-bit"), std::string::npos) << err;
  }

  // A program that loads is started, in a cold prefix and in the warm one.
  for (const auto& prefix : {prefixes.New("cold-running"), warm}) {
    SCOPED_TRACE(prefix);
    Answer a = LaunchLive("running in " + prefix, no_wine, running, prefix);
    ASSERT_TRUE(a.ok()) << a.err();
    EXPECT_TRUE(LiveRuns());
    Prefixes::Kill(prefix);
  }
#endif
}

}  // namespace
}  // namespace velarion::desktop::testing
