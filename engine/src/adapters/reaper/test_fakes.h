#pragma once
// Helpers shared by the REAPER link and adapter tests: a log sink that keeps its lines and
// an adapter wired to a fake extension with short time-outs.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/reaper/adapter.h"
#include "common/log.h"
#include "support/fake_line_peer.h"

namespace velarion::adapters::reaper::testing {

using velarion::testing::FakeLinePeer;
using namespace std::chrono_literals;

class LogCapture {
 public:
  std::shared_ptr<log::Logger> Logger(const std::string& component) {
    return std::make_shared<log::Logger>(
        log::Level::kDebug,
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        log::Attrs{{"component", component}});
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain every one of `parts`.
  std::vector<std::string> Matching(const std::vector<std::string>& parts) const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Quick retries, and limits that a loaded test machine still meets. A test that waits for a
// time-out to fire sets that one short itself.
inline LinkTimeouts FastTimeouts() {
  LinkTimeouts t;
  t.dial = 3s;
  t.write = 3s;
  t.read = 3s;
  t.retry_wait = 20ms;
  // These tests script every line of an exchange; the proofs of step have tests of their own.
  t.prove_step = false;
  return t;
}

inline LinkTimeouts WithShort(std::chrono::milliseconds LinkTimeouts::*which) {
  LinkTimeouts t = FastTimeouts();
  t.*which = 200ms;
  return t;
}

// The fake's answers: one line, raw bytes (maybe closing after them), or a late line.
inline FakeLinePeer::Action Reply(std::string line) {
  FakeLinePeer::Action a;
  a.replies = {std::move(line)};
  return a;
}
inline FakeLinePeer::Action Raw(std::string bytes, bool close = false) {
  FakeLinePeer::Action a;
  a.raw = std::move(bytes);
  a.close = close;
  return a;
}
inline FakeLinePeer::Action Late(std::string line, std::chrono::milliseconds delay) {
  FakeLinePeer::Action a = Reply(std::move(line));
  a.delay = delay;
  return a;
}

inline std::unique_ptr<Adapter> AdapterFor(int port, LogCapture& logs, const std::string& drum_folder = "",
                                           LinkTimeouts timeouts = FastTimeouts()) {
  AdapterOptions o;
  o.timeouts = timeouts;
  o.drum_folder = drum_folder;
  o.link_logger = logs.Logger("reaper.tcp");
  o.adapter_logger = logs.Logger("reaper.adapter");
  return std::make_unique<Adapter>("127.0.0.1", port, o);
}

}  // namespace velarion::adapters::reaper::testing
