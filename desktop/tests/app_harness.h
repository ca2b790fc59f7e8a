#pragma once
// Drives the built velarion_app over its JSON-lines channel with HOME in a fresh folder.

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace velarion::desktop::testing {

using OJson = nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;

struct Answer {
  OJson line;
  bool ok() const { return line.contains("ok"); }
  const OJson& value() const { return line["ok"]; }
  std::string err() const {
    return line.contains("err") ? line["err"].get<std::string>() : "<ok: " + line.dump() + ">";
  }
};

class AppHarness {
 public:
  // `env` is added to the test's environment; HOME is the harness's folder and no session
  // bus is announced unless `env` says otherwise. `program` is the built velarion_app unless
  // named (a copy of it in an installation).
  explicit AppHarness(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {"--headless"},
                      const std::string& program = VELARION_APP);

  const std::string& home() const { return home_.path(); }
  std::string velarion_dir() const { return home_.path() + "/.velarion"; }
  velarion::testing::ChildProcess& process() { return *app_; }

  Answer Call(const std::string& cmd, const OJson& args = OJson::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends a raw line and returns the next answer line.
  OJson Raw(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  velarion::testing::TempDir home_;
  std::unique_ptr<velarion::testing::ChildProcess> app_;
  int next_id_ = 1;
};

// Polls until `pred` holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

bool ProcessAlive(int pid);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, unsigned mode = 0644);
unsigned FileMode(const std::string& path);

}  // namespace velarion::desktop::testing
