// An MCP host calling back to back against a DAW-side stand-in that misbehaves: a stray
// line before, during or after a reply, a duplicated reply, a greeting some time after
// each accept, a reply split across segments, a duplicated reply to the link's own session
// read, a pushed line carrying "tempo" while that read is answered, an event after every
// line. Acknowledgements look alike on the id-less wires, so a reply taken for another's
// would report a refused command as done, or a command the DAW carried out as refused.
// Neither may happen, wherever the fault falls before a refusal.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fake_line_peer.h"

namespace velarion::testing {
namespace daw_link_step_test {

using nlohmann::json;
using namespace std::chrono_literals;
using Action = FakeLinePeer::Action;

// How one DAW's stand-in speaks.
struct Wire {
  std::string daw;
  std::string ack;      // a command carried out
  std::string refusal;  // a command refused
  std::string session;  // the session info
  std::string tempo_command;
  std::string refused_text;  // what a refusal reads as
};

const Wire kReaper{"reaper",
                   R"({"status":"ok"})",
                   R"({"status":"error","message":"REFUSED"})",
                   R"({"status":"ok","tempo":120,"track_count":2,"daw_version":"7.0"})",
                   "set_tempo",
                   "REAPER error: REFUSED"};
const Wire kAbleton{"ableton", R"({"status":"success","result":{}})", R"({"status":"error","message":"REFUSED"})",
                    R"({"status":"success","result":{"tempo":120,"track_count":2}})", "set_tempo",
                    // The Remote Script's own words go to the log only.
                    "command \"set_tempo\" failed after 1 attempts"};

enum class Fault {
  kStrayBefore,
  kStrayDuring,
  kStrayAfter,
  kDuplicate,
  kGreeting,
  kSplit,
  kProofDuplicate,
  kPushedTempo,
  kEvents
};

struct Case {
  const char* label;
  Fault fault;
  std::chrono::milliseconds greeting_after{0};
};

// The stand-in: answers after `latency`, refuses the tempo at every eighth call (the tempo
// carries the call number), and misbehaves at call 2 of the first eight, 3 of the next, up
// to 7: every distance from the fault to the refusal after it.
class StandIn {
 public:
  StandIn(const Wire& wire, const Case& c) : wire_(wire), peer_([this](const std::string& l) { return Answer(l); }) {
    const std::string stray = wire_.ack;
    switch (c.fault) {
      case Fault::kStrayDuring:
        peer_.SetLateLine([this, stray](const std::string&) { return Second() ? stray : std::string(); }, 2ms);
        break;
      case Fault::kStrayAfter:
        peer_.SetLateLine([this, stray](const std::string&) { return Second() ? stray : std::string(); }, 0ms);
        break;
      case Fault::kDuplicate:
        peer_.SetLateLine([this](const std::string& line) { return Second() ? Reply(line) : std::string(); }, 1ms);
        break;
      case Fault::kSplit:
        peer_.SetLateLine([this](const std::string& line) { return Second() ? Reply(line).substr(7) : std::string(); },
                          3ms);
        break;
      case Fault::kGreeting:
        peer_.SetGreeting(R"({"event":"hello","status":"ok"})", c.greeting_after);
        break;
      case Fault::kProofDuplicate:
        // The session read that follows a faulty call is answered twice.
        peer_.SetLateLine(
            [this](const std::string& line) {
              return line.find("get_session_info") != std::string::npos && ProofFault() ? wire_.session : std::string();
            },
            1ms);
        break;
      case Fault::kEvents:
        peer_.SetLateLine([](const std::string&) { return std::string(R"({"event":"meter","status":"ok"})"); }, 40ms);
        break;
      case Fault::kStrayBefore:
      case Fault::kPushedTempo:
        break;
    }
    fault_ = c.fault;
  }

  int port() const { return peer_.port(); }
  FakeLinePeer& peer() { return peer_; }
  // The user's commands the stand-in received (the session reads aside).
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& line : peer_.Lines()) {
      if (line.find("get_session_info") == std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  // Whether the command just counted is one a fault goes with: call 2 in the first eight,
  // 3 in the second, ..., 7 in the sixth. Each fires once.
  bool AtFault() const {
    int block = (commands_ - 1) / 8, at = (commands_ - 1) % 8 + 1;
    return block < 6 && at == block + 2;
  }
  bool Second() {
    std::lock_guard lock(mu_);
    return AtFault() && faulted_ != commands_ && (faulted_ = commands_);
  }
  // The first session read after a faulty call.
  bool ProofFault() {
    std::lock_guard lock(mu_);
    return AtFault() && proof_faulted_ != commands_ && (proof_faulted_ = commands_);
  }
  std::string Reply(const std::string& line) const {
    json request = json::parse(line, nullptr, false);
    std::string type = request.is_object() ? request.value("type", "") : "";
    if (type == "get_session_info") return wire_.session;
    if (type == wire_.tempo_command) {
      json params = request.value("params", json::object());
      double bpm = params.contains("bpm") ? params["bpm"].get<double>() : params.value("tempo", 0.0);
      int call = static_cast<int>(bpm) - 100;
      if (call > 0 && call % 8 == 0) return wire_.refusal;
    }
    return wire_.ack;
  }
  Action Answer(const std::string& line) {
    Action a;
    a.delay = 5ms;
    std::string reply = Reply(line);
    bool split = false;
    if (line.find("get_session_info") == std::string::npos) {
      std::lock_guard lock(mu_);
      ++commands_;
      if (AtFault() && fault_ == Fault::kStrayBefore) {
        a.replies.push_back(wire_.ack);
      }
      split = AtFault() && fault_ == Fault::kSplit;
    } else if (fault_ == Fault::kPushedTempo) {
      // A line of the session's own shape, pushed as the session read is answered.
      std::lock_guard lock(mu_);
      if (AtFault() && pushed_ != commands_) {
        pushed_ = commands_;
        a.replies.push_back(R"({"event":"tempo","status":"ok","tempo":133})");
      }
    }
    if (split) {
      a.raw = reply.substr(0, 7);  // the rest follows as its own segment
    } else {
      a.replies.push_back(reply);
    }
    return a;
  }

  Wire wire_;
  Fault fault_ = Fault::kStrayBefore;
  std::mutex mu_;
  int commands_ = 0;
  int faulted_ = 0, proof_faulted_ = 0, pushed_ = 0;  // the call each fault last fired at
  FakeLinePeer peer_;
};

// Runs the calls through MCP and checks every outcome.
void Probe(const Wire& wire, const Case& c) {
  SCOPED_TRACE(wire.daw + ", " + c.label);
  StandIn stand_in(wire, c);
  TempDir home;
  ChildProcess engine(
      VELARION_GO_BINARY,
      {"-mcp", "-daw", wire.daw, "-daw-port", std::to_string(stand_in.port()), "-db", home.path() + "/state.db"},
      {{"HOME", home.path()}});
  auto send = [&](const json& m) { engine.WriteStdin(m.dump() + "\n"); };
  auto answer = [&](int id) {
    while (auto line = engine.ReadStdoutLine(30s)) {
      json j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return j;
    }
    ADD_FAILURE() << "no answer to " << id << "; stderr:\n" << engine.Stderr();
    return json();
  };
  send({{"jsonrpc", "2.0"},
        {"id", 0},
        {"method", "initialize"},
        {"params",
         {{"protocolVersion", "2025-06-18"},
          {"capabilities", json::object()},
          {"clientInfo", {{"name", "test-host"}, {"version", "1"}}}}}});
  ASSERT_TRUE(answer(0).contains("result"));
  send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  // A greeting is out before the calls start: it is a line that came with no request out.
  if (c.fault == Fault::kGreeting) {
    ASSERT_TRUE(stand_in.peer().WaitForLateLines(1, 10s));
  }

  constexpr int kCalls = 48;
  for (int call = 1; call <= kCalls; ++call) {
    json params;
    switch (call % 4) {
      case 0:
        params = {{"name", "set_tempo"}, {"arguments", {{"bpm", 100 + call}}}};
        break;
      case 1:
        params = {{"name", "set_loop"}, {"arguments", {{"start", 0}, {"length", 4 + call}, {"enabled", true}}}};
        break;
      case 2:
        params = {{"name", call % 8 == 2 ? "play" : "stop"}, {"arguments", json::object()}};
        break;
      default:
        params = {{"name", "undo"}, {"arguments", json::object()}};
    }
    send({{"jsonrpc", "2.0"}, {"id", call}, {"method", "tools/call"}, {"params", params}});
    json got = answer(call);
    bool error = got["result"].value("isError", false);
    std::string text = got["result"]["content"].is_array() && !got["result"]["content"].empty()
                           ? got["result"]["content"][0].value("text", "")
                           : "";
    bool refused = call % 8 == 0;
    if (refused) {
      EXPECT_TRUE(error) << "call " << call << " was refused but reads: " << text;
    } else {
      EXPECT_EQ(text.find("REFUSED"), std::string::npos) << "call " << call << " was carried out: " << text;
      EXPECT_EQ(text.find("failed after"), std::string::npos) << "call " << call << " was carried out: " << text;
    }
    // A refusal reads as the DAW's own words, or as an unknown outcome: never as done.
    if (refused) {
      EXPECT_TRUE(text.find(wire.refused_text) != std::string::npos || text.find("unknown") != std::string::npos)
          << "call " << call << ": " << text;
    }
  }
  // Nothing that is unsafe to repeat went out twice: one undo per undo call (REAPER's is
  // action 40029). Absolute setters, the tempo and the loop, may go twice by design.
  size_t undos = 0;
  for (const auto& line : stand_in.Commands()) {
    if (line.find("\"undo\"") != std::string::npos || line.find("40029") != std::string::npos) ++undos;
  }
  EXPECT_LE(undos, static_cast<size_t>(kCalls / 4)) << engine.Stderr();
  engine.CloseStdin();
  engine.Wait();
}

const Case kCases[] = {
    {"stray line before a reply", Fault::kStrayBefore},
    {"stray line during a request", Fault::kStrayDuring},
    {"stray line right after a reply", Fault::kStrayAfter},
    {"duplicated reply", Fault::kDuplicate},
    {"greeting at once", Fault::kGreeting, 0ms},
    {"greeting at 30 ms", Fault::kGreeting, 30ms},
    {"greeting at 110 ms", Fault::kGreeting, 110ms},
    {"greeting at 300 ms", Fault::kGreeting, 300ms},
    {"reply split across segments", Fault::kSplit},
    {"duplicated reply to the session read", Fault::kProofDuplicate},
    {"pushed tempo line during the session read", Fault::kPushedTempo},
    {"an event 40 ms after every line", Fault::kEvents},
};

TEST(DawLinkStep, ReaperNeverReportsARefusalAsDone) {
  for (const auto& c : kCases) Probe(kReaper, c);
}

// Every engine on Live binds the VST bridge's fixed reply port 9884 and pings 9883: this one
// takes turns with the other tests holding those ports.
TEST(FixedPortsDawLinkStep, AbletonNeverReportsARefusalAsDone) {
  for (const auto& c : kCases) Probe(kAbleton, c);
}

}  // namespace daw_link_step_test
}  // namespace velarion::testing
