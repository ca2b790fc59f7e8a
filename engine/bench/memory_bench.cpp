// Memory of the engine under load, read from /proc/<pid>/status while real clients drive it.
//
// Each case runs against a fresh engine started as a child process:
//   large frames  20 WebSocket clients each send one 8 MiB message at the same moment
//                 (`velarion-go -daw strudel -port P`): RSS when idle, the peak (VmHWM, and
//                 VmRSS sampled every few milliseconds) and RSS 10 s after the clients left.
//                 Goals: peak under 300 MB; 10 s later under twice the idle RSS.
//   tool calls    MCP tool calls of get_scales, one after another over standard input and
//                 output (`velarion-go -mcp -daw strudel`): RSS after a warm-up, every 50,000
//                 calls and at the end. Goal: no sustained growth.
//   slow readers  six WebSocket clients that keep asking for large replies and never read
//                 them: the peak RSS before the engine closes them, RSS 10 s later, and
//                 whether a fresh client is still served.
//
// Usage: memory_bench [tool calls] [case...]   (defaults 200000 and every case; the cases
//        are named frames, calls and readers)

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/ws_client.h"

namespace {

using velarion::testing::ChildProcess;
using velarion::testing::FreePort;
using velarion::testing::TempDir;
using velarion::testing::WsClient;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/<pid>/status in bytes; -1 when the process is gone.
long long StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

double MB(long long bytes) { return static_cast<double>(bytes) / 1e6; }

// Samples VmRSS every 2 ms until destroyed and keeps the highest value seen.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            long long rss = StatusBytes(pid, "VmRSS");
            if (rss > peak_) peak_ = rss;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~RssSampler() { Stop(); }
  long long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> peak_{0};
  std::thread thread_;
};

// A WebSocket engine on a port of its own, with a fresh home folder.
struct WsEngine {
  TempDir home;
  int port = FreePort();
  ChildProcess child{VELARION_GO_BINARY, {"-daw", "strudel", "-port", std::to_string(port)}, {{"HOME", home.path()}}};
  // Waits until the engine serves and has settled: its RSS then, or -1 when it did not start.
  long long SettledRss() {
    if (!child.WaitForStderr("Velarion server ready")) {
      std::fprintf(stderr, "engine did not start\n%s", child.Stderr().c_str());
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long long rss = StatusBytes(child.pid(), "VmRSS");
    if (rss < 0) std::fprintf(stderr, "engine ended before it settled\n%s", child.Stderr().c_str());
    return rss;
  }
  // Whether a new client gets its pong.
  bool Serves() {
    try {
      WsClient client(port);
      client.SendText(R"({"type":"ping"})");
      return client.Read(std::chrono::seconds(10)).value_or("") == R"({"type":"pong"})";
    } catch (const std::exception&) {
      return false;
    }
  }
};

// Lets every thread through at once, so their messages meet in the engine.
class StartLine {
 public:
  explicit StartLine(int count) : waiting_(count) {}
  void Arrive() {
    std::unique_lock lock(mu_);
    if (--waiting_ == 0) cv_.notify_all();
    cv_.wait(lock, [this] { return waiting_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_;
};

bool LargeFrames() {
  constexpr int kClients = 20;
  constexpr size_t kFrameBytes = 8 * 1024 * 1024;  // the engine's message limit
  std::printf("== large frames: %d clients each send one %.0f MiB message at once\n", kClients, kFrameBytes / kMiB);
  WsEngine engine;
  long long idle = engine.SettledRss();
  if (idle < 0) return false;

  const std::string head = R"({"type":"ping","pad":")";
  const std::string frame = head + std::string(kFrameBytes - head.size() - 2, 'x') + R"("})";
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<WsClient>(engine.port));
  std::atomic<int> answered{0};
  auto t0 = Clock::now();
  long long sampled = 0;
  {
    RssSampler sampler(engine.child.pid());
    StartLine start(kClients);
    std::vector<std::thread> senders;
    for (auto& c : clients) {
      senders.emplace_back([&c, &frame, &start, &answered] {
        start.Arrive();
        try {
          c->SendText(frame);
          if (c->Read(std::chrono::seconds(120)).value_or("") == R"({"type":"pong"})") ++answered;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "client failed: %s\n", e.what());
        }
      });
    }
    for (auto& t : senders) t.join();
    sampled = sampler.Stop();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  long long hwm = StatusBytes(engine.child.pid(), "VmHWM");
  std::printf("answered %d of %d in %.1f s\n", answered.load(), kClients, seconds);
  std::printf("RSS idle %.1f MB, peak %.1f MB (VmHWM; sampled VmRSS peak %.1f MB)\n", MB(idle), MB(hwm), MB(sampled));
  clients.clear();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  long long after = StatusBytes(engine.child.pid(), "VmRSS");
  std::printf("RSS 10 s after the clients left %.1f MB (%.2fx idle)\n", MB(after),
              static_cast<double>(after) / static_cast<double>(idle));
  bool ok = answered == kClients && hwm < 300'000'000 && after < 2 * idle;
  std::printf("goals (all answered, peak < 300 MB, after < 2x idle): %s\n\n", ok ? "met" : "MISSED");
  engine.child.Signal(SIGTERM);
  engine.child.Wait();
  return ok;
}

bool ToolCalls(int calls) {
  constexpr int kWarmUp = 2000;
  constexpr int kEvery = 50000;
  std::printf("== tool calls: %d MCP calls of get_scales, one at a time\n", calls);
  TempDir home;
  ChildProcess engine(VELARION_GO_BINARY, {"-mcp", "-daw", "strudel"}, {{"HOME", home.path()}});
  auto request = [](int id, const std::string& method, const nlohmann::json& params) {
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  };
  engine.WriteStdin(request(1, "initialize",
                            {{"protocolVersion", "2025-06-18"},
                             {"capabilities", nlohmann::json::object()},
                             {"clientInfo", {{"name", "memory_bench"}, {"version", "1"}}}}));
  if (!engine.ReadStdoutLine(std::chrono::seconds(10))) {
    std::fprintf(stderr, "engine did not answer initialize\n%s", engine.Stderr().c_str());
    return false;
  }
  engine.WriteStdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                    "\n");
  long long idle = StatusBytes(engine.pid(), "VmRSS");
  const std::string call = request(7, "tools/call", {{"name", "get_scales"}, {"arguments", nlohmann::json::object()}});
  auto one = [&] {
    engine.WriteStdin(call);
    auto reply = engine.ReadStdoutLine(std::chrono::seconds(10));
    return reply && reply->find("aeolian") != std::string::npos;
  };
  for (int i = 0; i < kWarmUp; ++i) {
    if (!one()) {
      std::fprintf(stderr, "warm-up call %d failed\n%s", i, engine.Stderr().c_str());
      return false;
    }
  }
  long long start = StatusBytes(engine.pid(), "VmRSS");
  std::printf("RSS idle %.1f MB, after %d warm-up calls %.1f MB\n", MB(idle), kWarmUp, MB(start));
  auto t0 = Clock::now();
  long long last = start;
  for (int i = 1; i <= calls; ++i) {
    if (!one()) {
      std::fprintf(stderr, "call %d failed\n%s", i, engine.Stderr().c_str());
      return false;
    }
    if (i % kEvery == 0 || i == calls) {
      last = StatusBytes(engine.pid(), "VmRSS");
      std::printf("after %7d calls (%5.1f s): RSS %.1f MB\n", i,
                  std::chrono::duration<double>(Clock::now() - t0).count(), MB(last));
    }
  }
  double per_call = static_cast<double>(last - start) / calls;
  std::printf("growth over the run: %.1f MB (%.1f bytes per call)\n\n", MB(last - start), per_call);
  engine.CloseStdin();
  engine.Wait();
  return true;
}

bool SlowReaders() {
  constexpr int kClients = 6;
  // Each small request earns a reply of the same size as the text it names; the clients
  // send and never read, so every reply waits in the engine once the socket buffers fill.
  const std::string unknown(256 * 1024, 'x');
  const std::string request = nlohmann::json{{"type", unknown}}.dump();
  std::printf("== slow readers: %d clients send requests with %.0f KiB replies and never read\n", kClients,
              static_cast<double>(request.size()) / 1024.0);
  WsEngine engine;
  long long idle = engine.SettledRss();
  if (idle < 0) return false;
  std::atomic<int> closed{0};
  std::atomic<long long> sent_bytes{0};
  {
    RssSampler sampler(engine.child.pid());
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        auto until = Clock::now() + std::chrono::seconds(60);
        try {
          WsClient client(engine.port);
          while (Clock::now() < until) {
            client.SendText(request);
            sent_bytes += static_cast<long long>(request.size());
          }
        } catch (const std::exception&) {
          ++closed;  // the engine closed a client that does not read
        }
      });
    }
    for (auto& t : clients) t.join();
    long long sampled = sampler.Stop();
    long long hwm = StatusBytes(engine.child.pid(), "VmHWM");
    std::printf("clients closed by the engine: %d of %d, after %.0f MiB of requests in all\n", closed.load(), kClients,
                static_cast<double>(sent_bytes) / kMiB);
    std::printf("RSS idle %.1f MB, peak %.1f MB (VmHWM; sampled VmRSS peak %.1f MB)\n", MB(idle), MB(hwm), MB(sampled));
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  long long after = StatusBytes(engine.child.pid(), "VmRSS");
  bool serves = engine.Serves();
  std::printf("RSS 10 s later %.1f MB (%.2fx idle); a fresh client is %s\n\n", MB(after),
              static_cast<double>(after) / static_cast<double>(idle), serves ? "served" : "NOT served");
  engine.child.Signal(SIGTERM);
  engine.child.Wait();
  return serves && closed == kClients;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200000;
  std::set<std::string> only(argv + std::min(argc, 2), argv + argc);
  auto run = [&](const std::string& name) { return only.empty() || only.count(name) > 0; };
  bool ok = true;
  if (run("frames")) ok = LargeFrames() && ok;
  if (run("calls")) ok = ToolCalls(calls) && ok;
  if (run("readers")) ok = SlowReaders() && ok;
  return ok ? 0 : 1;
}
