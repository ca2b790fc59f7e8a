// Drives tool calls through MCP mode end to end and prints throughput, latency and memory.
//
// The engine runs as a real child process (`velarion-go -mcp -daw reaper`), its DAW link
// talks JSON lines over loopback TCP to a stand-in REAPER extension that answers at once,
// and this program plays the MCP host on the engine's standard input and output. Each call
// is "ensure_view", which crosses the whole path: JSON-RPC, the session facade, the tool
// registry, the command surface, the adapter, the TCP link and the store's call log.
//
// Usage: mcp_bench [calls] (default 5000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fake_line_peer.h"

namespace {

using velarion::testing::ChildProcess;
using velarion::testing::FakeLinePeer;
using velarion::testing::TempDir;
using Clock = std::chrono::steady_clock;

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  FakeLinePeer reaper([](const std::string&) {
    return FakeLinePeer::Action{{R"({"status":"ok","version":"7.0"})"}, "", {}, false};
  });
  TempDir home;
  ChildProcess engine(VELARION_GO_BINARY, {"-mcp", "-daw", "reaper", "-daw-port", std::to_string(reaper.port())},
                      {{"HOME", home.path()}});
  auto request = [&](int id, const std::string& method, const nlohmann::json& params) {
    engine.WriteStdin(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() +
                      "\n");
    return engine.ReadStdoutLine(std::chrono::seconds(10));
  };
  if (!request(1, "initialize",
               {{"protocolVersion", "2025-06-18"},
                {"capabilities", nlohmann::json::object()},
                {"clientInfo", {{"name", "bench"}, {"version", "1"}}}})) {
    std::fprintf(stderr, "engine did not answer initialize\n%s", engine.Stderr().c_str());
    return 1;
  }
  engine.WriteStdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                    "\n");
  long idle_rss = StatusKiB(engine.pid(), "VmRSS");

  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(calls));
  nlohmann::json args = {{"name", "ensure_view"}, {"arguments", {{"view", "mixer"}}}};
  // A few warm-up calls so the link and the store are open.
  for (int i = 0; i < 20; ++i) request(2, "tools/call", args);
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    auto reply = request(100 + i, "tools/call", args);
    auto t1 = Clock::now();
    if (!reply || reply->find("View set to") == std::string::npos) {
      std::fprintf(stderr, "call %d failed: %s\n", i, reply.value_or("(no reply)").c_str());
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long peak_rss = StatusKiB(engine.pid(), "VmHWM");
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) { return micros[std::min(micros.size() - 1, static_cast<size_t>(p * micros.size()))]; };
  std::printf("mcp tool calls end to end (engine + REAPER link over loopback TCP + call log)\n");
  std::printf("calls          %d\n", calls);
  std::printf("calls/s        %.0f\n", calls / seconds);
  std::printf("p50 latency    %.1f us\n", pct(0.50));
  std::printf("p99 latency    %.1f us\n", pct(0.99));
  std::printf("idle RSS       %.1f MB\n", idle_rss / 1024.0);
  std::printf("peak RSS       %.1f MB\n", peak_rss / 1024.0);
  engine.CloseStdin();
  engine.Wait(std::chrono::seconds(10));
  return 0;
}
