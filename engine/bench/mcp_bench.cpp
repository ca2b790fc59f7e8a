// Measures tool calls of the engine against a floor measured in the same run.
//
// The engine runs as real child processes. MCP mode (`velarion-go -mcp -daw reaper`) talks
// JSON lines over loopback TCP to a stand-in REAPER extension that answers at once; this
// program plays the MCP host on the engine's standard input and output. Two cases:
//   get_scales   a tool that touches no DAW (JSON-RPC, registry, handler, call log)
//   ensure_view  a DAW tool that crosses the command surface, adapter and TCP link
// Each is set beside mcp_floor (built beside this program), which reads a line and writes a
// canned reply on one thread with no parsing, on the same pipes, and for the DAW case with
// the same loopback TCP hop to a stand-in peer. The WebSocket path gets the same pairing:
// one client sending `tool_call` of get_scales to the engine, and the same client against
// mcp_floor --ws, a minimal Boost.Beast server that answers each message with a canned one.
//
// Each case and its floor take turns in small blocks, so both meet the same machine: a machine
// that gets busier or quieter moves a case and its floor alike, and only the ratio to the
// floor means anything. The whole is repeated in runs; each case is printed with its p50 and
// p99 and their ratios to the floor, as the median of the runs and their spread (min-max).
//
// Usage: mcp_bench [MCP calls per case and run] [runs]   (defaults 2000 and 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/ws_client.h"

namespace {

using velarion::testing::ChildProcess;
using velarion::testing::FakeLinePeer;
using velarion::testing::FreePort;
using velarion::testing::TempDir;
using velarion::testing::WsClient;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::string Request(int id, const std::string& method, const nlohmann::json& params) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

const nlohmann::json kInit = {{"protocolVersion", "2025-06-18"},
                              {"capabilities", nlohmann::json::object()},
                              {"clientInfo", {{"name", "bench"}, {"version", "1"}}}};

// The REAPER extension: the session info with its tempo, "ok" for the rest.
FakeLinePeer::Action AnswerOk(const std::string& line) {
  if (line.find("\"get_session_info\"") != std::string::npos) {
    return FakeLinePeer::Action{{R"({"status":"ok","tempo":120,"track_count":0,"daw_version":"7.0"})"}, "", {}, false};
  }
  return FakeLinePeer::Action{{R"({"status":"ok","version":"7.0"})"}, "", {}, false};
}

// The Live Remote Script, in its reply form.
FakeLinePeer::Action AnswerAbleton(const std::string& line) {
  if (line.find("\"get_session_info\"") != std::string::npos) {
    return FakeLinePeer::Action{{R"({"status":"success","result":{"tempo":120,"track_count":0}})"}, "", {}, false};
  }
  return FakeLinePeer::Action{{R"({"status":"success","result":{}})"}, "", {}, false};
}

// Spawn to tools/list answered.
double ColdStartMs(const std::string& program, const std::vector<std::string>& args, const Env& env, bool engine) {
  auto t0 = Clock::now();
  ChildProcess child(program, args, env);
  std::string batch = Request(1, "initialize", kInit);
  if (engine)
    batch += R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
             "\n";
  batch += Request(2, "tools/list", nlohmann::json::object());
  child.WriteStdin(batch);
  for (int i = 0; i < 2; ++i) {
    if (!child.ReadStdoutLine(std::chrono::seconds(10))) return -1;
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  child.CloseStdin();
  child.Wait(std::chrono::seconds(10));
  return ms;
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Case {
  std::string name;
  std::function<double()> call;  // one call and its reply, in microseconds; negative on failure
  Case* floor = nullptr;
  int per_block = 0;
  std::vector<double> micros;    // this run's
  std::vector<double> p50, p99;  // one per run
  std::vector<double> r50, r99;  // ratios to the floor, one per run
};

// "median [min-max]" of figures over runs.
std::string Spread(std::vector<double> v, const char* unit) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.2f%s [%.2f-%.2f]", v[v.size() / 2], unit, v.front(), v.back());
  return buf;
}

double Micros(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

std::function<double()> StdioCall(ChildProcess& child, const std::string& line, const std::string& expect) {
  return [&child, line, expect] {
    auto t0 = Clock::now();
    child.WriteStdin(line);
    auto reply = child.ReadStdoutLine(std::chrono::seconds(10));
    double us = Micros(t0);
    return reply && reply->find(expect) != std::string::npos ? us : -1.0;
  };
}

// The engine admits one tool call per client every 500 ms, so WebSocket calls go round a
// pool of clients, each waiting well beyond that interval (a loaded machine delays the
// engine's reading of a frame, not the clock it compares with); the floor's clients are
// paced alike. A call refused all the same is sent again after the rule's wait.
constexpr int kWsClients = 40;
constexpr auto kWsRule = std::chrono::milliseconds(500);
constexpr auto kWsInterval = std::chrono::milliseconds(650);
int ws_retries = 0;

struct WsPool {
  std::vector<std::unique_ptr<WsClient>> clients;
  std::vector<Clock::time_point> last;
  size_t next = 0;
  explicit WsPool(int port) {
    for (int i = 0; i < kWsClients; ++i) clients.push_back(std::make_unique<WsClient>(port));
    last.assign(clients.size(), Clock::time_point{});
  }
  // The next client, once its interval is over (the wait is outside the measured call).
  WsClient& Take() {
    size_t i = next++ % clients.size();
    std::this_thread::sleep_until(last[i] + kWsInterval);
    last[i] = Clock::now();
    return *clients[i];
  }
};

std::function<double()> WsCall(WsPool& pool, const std::string& message) {
  return [&pool, message] {
    WsClient& client = pool.Take();
    auto t0 = Clock::now();
    client.SendText(message);
    for (;;) {
      auto reply = client.Read(std::chrono::seconds(10));
      if (!reply) {
        std::fprintf(stderr, "no reply (close code %d)\n", client.close_code());
        return -1.0;
      }
      if (reply->find("Too many tool calls") != std::string::npos) {
        ++ws_retries;
        std::this_thread::sleep_for(kWsRule);
        t0 = Clock::now();
        client.SendText(message);
        continue;
      }
      if (reply->find("\"tool_result\"") == std::string::npos) continue;
      if (reply->find("\"ok\"") != std::string::npos) return Micros(t0);
      std::fprintf(stderr, "%s\n", reply->c_str());
      return -1.0;
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // Small blocks: a case and its floor are never more than a few milliseconds apart.
  constexpr int kBlock = 20;
  int blocks = std::max(1, calls / kBlock);
  TempDir home, ws_home;
  Env env{{"HOME", home.path()}};

  FakeLinePeer engine_peer(AnswerOk), floor_peer(AnswerOk);
  std::vector<std::string> mcp_args{"-mcp", "-daw", "reaper", "-daw-port", std::to_string(engine_peer.port())};

  // Cold start per DAW: Strudel has no link; REAPER's link proves itself with a session
  // read; Ableton Live's does too, and its bridge device (absent here) answers later.
  FakeLinePeer ableton_peer(AnswerAbleton);
  std::vector<double> engine_cold, floor_cold, strudel_cold, ableton_cold;
  for (int i = 0; i < 5; ++i) {
    floor_cold.push_back(ColdStartMs(MCP_FLOOR_BINARY, {}, env, false));
    engine_cold.push_back(ColdStartMs(VELARION_GO_BINARY, mcp_args, env, true));
    strudel_cold.push_back(ColdStartMs(VELARION_GO_BINARY, {"-mcp", "-daw", "strudel"}, env, true));
    ableton_cold.push_back(ColdStartMs(
        VELARION_GO_BINARY, {"-mcp", "-daw", "ableton", "-daw-port", std::to_string(ableton_peer.port())}, env, true));
  }
  for (auto* v : {&engine_cold, &floor_cold, &strudel_cold, &ableton_cold}) std::sort(v->begin(), v->end());

  ChildProcess engine(VELARION_GO_BINARY, mcp_args, env);
  engine.WriteStdin(Request(1, "initialize", kInit));
  if (!engine.ReadStdoutLine(std::chrono::seconds(10))) {
    std::fprintf(stderr, "engine did not answer initialize\n%s", engine.Stderr().c_str());
    return 1;
  }
  engine.WriteStdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                    "\n");
  long idle_rss = StatusKiB(engine.pid(), "VmRSS");
  ChildProcess floor_stdio(MCP_FLOOR_BINARY, {});
  ChildProcess floor_tcp(MCP_FLOOR_BINARY, {std::to_string(floor_peer.port())});

  int ws_port = FreePort(), floor_ws_port = FreePort();
  ChildProcess ws_engine(VELARION_GO_BINARY, {"-daw", "strudel", "-port", std::to_string(ws_port)},
                         {{"HOME", ws_home.path()}});
  ChildProcess ws_floor(MCP_FLOOR_BINARY, {"--ws", std::to_string(floor_ws_port)});
  if (!ws_engine.WaitForStderr("Velarion server ready") || !ws_floor.WaitForStderr("floor ready")) {
    std::fprintf(stderr, "WebSocket servers did not start\n%s", ws_engine.Stderr().c_str());
    return 1;
  }
  WsPool ws_engine_pool(ws_port), ws_floor_pool(floor_ws_port);

  std::string scales = Request(7, "tools/call", {{"name", "get_scales"}, {"arguments", nlohmann::json::object()}});
  std::string view = Request(8, "tools/call", {{"name", "ensure_view"}, {"arguments", {{"view", "mixer"}}}});
  std::string ws_scales =
      nlohmann::json{{"type", "tool_call"}, {"tool", "get_scales"}, {"arguments", nlohmann::json::object()}}.dump();

  std::vector<std::unique_ptr<Case>> cases;
  auto add = [&](std::string name, std::function<double()> call, Case* floor, int n) {
    cases.push_back(std::make_unique<Case>(Case{std::move(name), std::move(call), floor, n, {}, {}, {}, {}, {}}));
    return cases.back().get();
  };
  // In each block a floor comes right before its case.
  Case* f_stdio = add("mcp floor (pipes)", StdioCall(floor_stdio, scales, "result"), nullptr, kBlock);
  add("mcp get_scales (no DAW)", StdioCall(engine, scales, "aeolian"), f_stdio, kBlock);
  Case* f_tcp = add("mcp floor (pipes + TCP)", StdioCall(floor_tcp, view, "result"), nullptr, kBlock);
  add("mcp ensure_view (DAW)", StdioCall(engine, view, "View set to"), f_tcp, kBlock);
  Case* f_ws = add("ws floor (Beast echo)", WsCall(ws_floor_pool, ws_scales), nullptr, 1);
  add("ws get_scales (no DAW)", WsCall(ws_engine_pool, ws_scales), f_ws, 1);

  // Warm-up: the link, the store and the caches open.
  for (auto& c : cases) {
    for (int i = 0; i < 50; ++i) {
      if (c->call() < 0) {
        std::fprintf(stderr, "%s: warm-up call %d failed\n", c->name.c_str(), i);
        return 1;
      }
    }
  }
  long start_rss = StatusKiB(engine.pid(), "VmRSS");
  long ws_start_rss = StatusKiB(ws_engine.pid(), "VmRSS");
  for (int r = 0; r < runs; ++r) {
    for (auto& c : cases) c->micros.clear();
    for (int b = 0; b < blocks; ++b) {
      for (auto& c : cases) {
        for (int i = 0; i < c->per_block; ++i) {
          double us = c->call();
          if (us < 0) {
            std::fprintf(stderr, "%s: call failed\n", c->name.c_str());
            return 1;
          }
          c->micros.push_back(us);
        }
      }
    }
    for (auto& c : cases) {
      c->p50.push_back(Pct(c->micros, 0.50));
      c->p99.push_back(Pct(c->micros, 0.99));
      if (c->floor) {
        c->r50.push_back(c->p50.back() / c->floor->p50.back());
        c->r99.push_back(c->p99.back() / c->floor->p99.back());
      }
    }
  }
  long end_rss = StatusKiB(engine.pid(), "VmRSS");
  long ws_end_rss = StatusKiB(ws_engine.pid(), "VmRSS");

  std::printf(
      "%d runs; per run %d calls per MCP case and %d per WebSocket case, in blocks of %d alternating with "
      "the floor; WebSocket calls refused and sent again: %d\n",
      runs, blocks * kBlock, blocks, kBlock, ws_retries);
  std::printf("figures: median of the runs [min-max]\n\n");
  std::printf("%-26s %-26s %-26s %-22s %-22s\n", "case", "p50 us", "p99 us", "p50/floor", "p99/floor");
  for (auto& c : cases) {
    std::printf("%-26s %-26s %-26s %-22s %-22s\n", c->name.c_str(), Spread(c->p50, "").c_str(),
                Spread(c->p99, "").c_str(), c->floor ? Spread(c->r50, "x").c_str() : "-",
                c->floor ? Spread(c->r99, "x").c_str() : "-");
  }
  std::printf(
      "\ncold start, spawn to tools/list answered (median of 5): engine on REAPER %.1f ms, on Strudel %.1f ms, on "
      "Ableton Live without the bridge device %.1f ms, floor %.1f ms\n",
      engine_cold[2], strudel_cold[2], ableton_cold[2], floor_cold[2]);
  std::printf("mcp engine RSS: idle %.1f MB, after warm-up %.1f MB, after the run %.1f MB\n", idle_rss / 1024.0,
              start_rss / 1024.0, end_rss / 1024.0);
  std::printf("ws engine RSS: after warm-up %.1f MB, after the run %.1f MB\n", ws_start_rss / 1024.0,
              ws_end_rss / 1024.0);
  engine.CloseStdin();
  engine.Wait(std::chrono::seconds(10));
  floor_stdio.CloseStdin();
  floor_tcp.CloseStdin();
  ws_floor.Signal(15);
  ws_engine.Signal(15);
  return 0;
}
