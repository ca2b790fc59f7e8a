#include "cmd/velarion/app.h"

#include <cstdio>
#include <memory>

#include "common/error.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/text.h"
#include "state/store.h"

namespace velarion::app {
namespace {

struct Flags {
  std::string* host;
  int64_t* port;
  bool* mcp;
  std::string* daw;
  std::string* daw_host;
  int64_t* daw_port;
  std::string* db;
  std::string* lessons;
};

Flags DefineFlags(FlagSet& fs) {
  Flags f;
  f.host = fs.String("host", "127.0.0.1", "WebSocket listen host");
  f.port = fs.Int("port", 9876, "WebSocket listen port");
  f.mcp = fs.Bool("mcp", false, "Start as MCP server on stdio (for Claude Desktop)");
  f.daw = fs.String("daw", "", "DAW: ableton|flstudio|reaper|strudel (auto-detect if empty)");
  f.daw_host = fs.String("daw-host", "127.0.0.1", "DAW adapter host");
  f.daw_port = fs.Int("daw-port", 0, "DAW adapter port (0 = default per DAW)");
  f.db = fs.String("db", "~/.velarion/state.db", "SQLite database path");
  f.lessons = fs.String("lessons", "", "Lessons directory (embedded if empty)");
  return f;
}

void PrintToStderr(const std::string& text) { std::fputs(text.c_str(), stderr); }

}  // namespace

Status CheckDawName(const std::string& name) {
  if (name.empty() || name == "ableton" || name == "flstudio" || name == "reaper" || name == "strudel") {
    return Status::Ok();
  }
  return Errorf("unknown DAW: {} (supported: ableton, flstudio, reaper, strudel)", Quote(name));
}

int Run(const std::vector<std::string>& args) {
  FlagSet fs("velarion-go");
  Flags flags = DefineFlags(fs);
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::kHelp:
      PrintToStderr(fs.Usage());
      return 0;
    case FlagSet::Outcome::kError:
      PrintToStderr(fs.error() + "\n" + fs.Usage());
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }

  log::SetDefault(log::NewStderrLogger(log::Level::kInfo));
  log::Info("Velarion Go server starting",
            {{"version", kVersion}, {"mode", *flags.mcp ? "mcp" : "websocket"}, {"daw", *flags.daw}});

  auto store = state::Store::NewStore(*flags.db);
  if (!store.ok()) {
    log::Error("Failed to open state store", {{"path", *flags.db}, {"error", store.error()}});
    return 1;
  }
  log::Info("State store opened", {{"path", (*store)->Path()}});

  std::string daw = AsciiLower(*flags.daw);
  if (auto st = CheckDawName(daw); !st.ok()) {
    log::Error("Failed to create DAW adapter", {{"daw", daw}, {"error", st.error()}});
    return 1;
  }
  log::Error("Failed to create DAW adapter", {{"daw", daw}, {"error", "DAW adapters are not available yet"}});
  return 1;
}

}  // namespace velarion::app
