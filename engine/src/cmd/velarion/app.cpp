#include "cmd/velarion/app.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "adapters/daw_adapter.h"
#include "chat/chat_handler.h"
#include "cmd/velarion/adapters.h"
#include "common/context.h"
#include "common/error.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/platform.h"
#include "common/settings.h"
#include "common/text.h"
#include "common/version.h"
#include "education/daw_terms.h"
#include "education/engine.h"
#include "education/loader.h"
#include "education/provider_adapter.h"
#include "lessons/hooks.h"
#include "mcp/server.h"
#include "session/session.h"
#include "sessions/session_manager.h"
#include "state/store.h"
#include "tools/education_provider.h"
#include "tools/registry.h"
#include "ws/server.h"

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
  f.daw = fs.String("daw", "", "DAW: ableton|flstudio|reaper|strudel (ableton if empty)");
  f.daw_host = fs.String("daw-host", "127.0.0.1", "DAW adapter host");
  f.daw_port = fs.Int("daw-port", 0, "DAW adapter port (0 = default per DAW)");
  f.db = fs.String("db", "~/.velarion/state.db", "SQLite database path");
  f.lessons = fs.String("lessons", "", "Lessons directory (embedded if empty)");
  return f;
}

void PrintToStderr(const std::string& text) { std::fputs(text.c_str(), stderr); }

// The tools offered to the model: the registry filtered by the current DAW's
// capabilities. The command surface is read at each call, so the list follows a switch.
chat::ToolSource MakeToolSource(std::shared_ptr<session::Session> session) {
  return [session](const std::string&) {
    std::vector<providers::ToolSchema> out;
    auto commander = session->CurrentCommander();
    for (const auto& def : tools::Registry::Global().ListFiltered("", commander.get())) {
      out.push_back(providers::ToolSchema{def->name, def->description, def->parameters});
    }
    return out;
  };
}

size_t RegisteredToolCount() { return tools::Registry::Global().Count(); }

#ifdef VELARION_TEST_HOOKS
// Test builds only: the rate limits run on the steady clock moved forward by the frames
// {"type":"advance_clock","ms":N}, so a test crosses a limit without waiting it out.
void InstallTestClock(ws::ServerParts& parts, const std::shared_ptr<std::atomic<int64_t>>& ahead_ms) {
  parts.clock = [ahead_ms] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ahead_ms->load()); };
}

void HandleAdvanceClock(ws::Server& server, const std::shared_ptr<std::atomic<int64_t>>& ahead_ms) {
  server.Handle("advance_clock", [ahead_ms](ws::Server& s, const ws::ClientPtr& c, const Json& frame) {
    const Json* ms = Find(frame, "ms");
    // A day at most: the clock only ever needs to pass a rate limit.
    if (!ms || !ms->is_number_integer() || ms->get<int64_t>() < 0 || ms->get<int64_t>() > 86'400'000) {
      s.Send(c, {{"type", "error"}, {"message", "Invalid advance_clock payload"}});
      return;
    }
    int64_t now = (*ahead_ms += ms->get<int64_t>());
    s.Send(c, {{"type", "clock_advanced"}, {"ahead_ms", now}});
  });
  // One tick of the auto-save timer now, instead of after its 120 s.
  server.Handle("auto_save_now", [](ws::Server& s, const ws::ClientPtr& c, const Json&) {
    s.sessions()->AutoSave();
    s.Send(c, {{"type", "auto_save_done"}});
  });
}
#endif

int RunWebSocket(const std::shared_ptr<session::Session>& session, const std::shared_ptr<education::Engine>& edu,
                 const std::string& host, int64_t port) {
  auto conversations = std::make_shared<chat::ConversationStore>();
  auto chat = std::make_shared<chat::ChatHandler>(conversations);
  chat->SetToolExecutor(session);
  chat->SetToolSource(MakeToolSource(session));
  lessons::InstallLessonHooks(*chat, edu);

  ws::ServerParts parts;
  parts.host = host;
  parts.port = port;
  parts.settings = EngineSettings::FromEnvironment();
  chat->SetWebsite(parts.settings.website);
  parts.chat = chat;
  parts.session = session;
  parts.edu = edu;
  if (auto index = education::LoadKnowledgeModules(); !index.ok()) {
    log::Warn("Failed to load knowledge modules (non-fatal)", {{"error", index.error()}});
  } else {
    log::Info("Loaded knowledge modules", {{"skills_mapped", index->skill_to_content.size()}});
    parts.knowledge_index = std::make_shared<education::KnowledgeIndex>(std::move(*index));
  }
  parts.adapter_factory = [store = session->Store()](const std::string& name, const std::string& daw_host,
                                                     int64_t daw_port) {
    return CreateAdapter(name, daw_host, daw_port, store);
  };
  auto sessions = std::make_shared<sessions::SessionManager>(session->Store(), chat);
  parts.sessions = sessions;
#ifdef VELARION_TEST_HOOKS
  auto ahead_ms = std::make_shared<std::atomic<int64_t>>(0);
  InstallTestClock(parts, ahead_ms);
#endif
  auto made = ws::Server::Create(std::move(parts));
  if (!made.ok()) {
    log::Error("WebSocket server error", {{"error", made.error()}});
    return 1;
  }
  ws::Server& server = **made;
#ifdef VELARION_TEST_HOOKS
  HandleAdvanceClock(server, ahead_ms);
#endif
  sessions->StartAutoSave();

  session->SetBroadcast([&server](const ContextPtr&, const Json& message) {
    server.Broadcast(message);
    return Status::Ok();
  });

  if (auto st = server.Start(); !st.ok()) {
    // Without a listener the engine would run on and never answer: end it instead.
    log::Error("WebSocket server error", {{"error", st.error()}});
    return 1;
  }
  log::Info("Velarion server ready", {{"ws", "ws://" + server.host() + ":" + std::to_string(server.Port())},
                                      {"daw", session->ActiveDAW()},
                                      {"tools", RegisteredToolCount()}});

  auto signal = platform::WaitForTerminationSignal(nullptr);
  log::Info("Shutting down", {{"signal", signal.value_or("")}});

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  if (auto st = server.Stop(); !st.ok()) log::Error("WebSocket server shutdown error", {{"error", st.error()}});
  // The server is going away: broadcasts must not reach it any more.
  session->SetBroadcast(nullptr);
  auto adapter = session->RawAdapter();
  if (auto st = adapter->Disconnect(ctx); !st.ok()) log::Error("DAW adapter disconnect error", {{"error", st.error()}});
  log::Info("Velarion server stopped");
  cancel();
  sessions->FinishAutoSave();
  return 0;
}

int RunMCP(const std::shared_ptr<session::Session>& session) {
  // The tool list is made once, when the server is: a bridge device still being probed
  // would leave its tools out of it, so the probe (bounded by its time-out) ends first.
  if (auto* probe = dynamic_cast<adapters::BackgroundProbe*>(session->RawAdapter().get())) probe->WaitForProbes();
  log::Info("Starting MCP server on stdio", {{"tools", RegisteredToolCount()}});
  mcp::Server server(session, kVersion);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread signals([ctx = ctx, cancel = cancel] {
    if (auto sig = platform::WaitForTerminationSignal(ctx)) {
      log::Info("Shutting down MCP server", {{"signal", *sig}});
      cancel();
    }
  });
  Status served = server.Run(ctx);
  bool by_signal = ctx->Done();
  cancel();
  signals.join();
  // A signal is an orderly stop, like the host closing the session.
  if (!served.ok() && !by_signal) {
    log::Error("MCP server error", {{"error", served.error()}});
    return 1;
  }
  auto [dctx, dcancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  if (auto st = session->RawAdapter()->Disconnect(dctx); !st.ok()) {
    log::Error("DAW adapter disconnect error", {{"error", st.error()}});
  }
  log::Info("Velarion MCP server stopped");
  dcancel();
  return 0;
}

}  // namespace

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

  auto opened = state::Store::NewStore(*flags.db);
  if (!opened.ok()) {
    log::Error("Failed to open state store", {{"path", *flags.db}, {"error", opened.error()}});
    return 1;
  }
  std::unique_ptr<state::Store> store = std::move(*opened);
  log::Info("State store opened", {{"path", store->Path()}});

  std::string daw = AsciiLower(*flags.daw);
  auto made = CreateAdapter(daw, *flags.daw_host, *flags.daw_port, store.get());
  if (!made.ok()) {
    log::Error("Failed to create DAW adapter", {{"daw", daw}, {"error", made.error()}});
    return 1;
  }
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    if (auto st = made->adapter->Connect(ctx); !st.ok()) {
      log::Warn("DAW not connected (will retry on first tool call)",
                {{"daw", made->display_name}, {"error", st.error()}});
    } else {
      log::Info("Connected to DAW", {{"daw", made->display_name}});
    }
    cancel();
  }

  auto edu = std::make_shared<education::Engine>(state::NewEducationStore(store.get()));
  if (!flags.lessons->empty()) {
    // MCP hosts pass their arguments to the engine with no shell to expand "~".
    std::string lessons = platform::ExpandHome(*flags.lessons);
    if (auto st = education::LoadLessonsFromDirIntoEngine(*edu, lessons); !st.ok()) {
      log::Error("Failed to load lessons from directory", {{"dir", lessons}, {"error", st.error()}});
      return 1;
    }
    log::Info("Loaded lessons from directory", {{"dir", lessons}});
  } else if (*flags.mcp) {
    // A host starts MCP mode for each of its sessions and waits for the tool list; the
    // built-in lessons (checked when the engine is built) are read when a tool first needs
    // them.
    edu->LoadLessonsOnFirstUse([] {
      auto lessons = education::LoadEmbeddedLessons();
      if (!lessons.ok()) {
        log::Error("Failed to load embedded lessons", {{"error", lessons.error()}});
        return std::vector<education::Lesson>{};
      }
      log::Info("Loaded embedded lessons");
      return std::move(*lessons);
    });
  } else {
    if (auto st = education::LoadLessonsIntoEngine(*edu); !st.ok()) {
      log::Error("Failed to load embedded lessons", {{"error", st.error()}});
      return 1;
    }
    log::Info("Loaded embedded lessons");
  }

  auto session = std::make_shared<session::Session>(made->adapter, store.get(), made->display_name);
  edu->SetLessonView([session](education::Lesson lesson) {
    // Suggested tools are the ones the connected link offers.
    auto commander = session->CurrentCommander();
    return education::LessonForDAW(std::move(lesson), session->ActiveDAW(), commander.get());
  });
  tools::SetEducationProvider(std::make_shared<education::EduAdapter>(edu, [session] { return session->ActiveDAW(); }));

  int status = 0;
  if (*flags.mcp) {
    status = RunMCP(session);
  } else {
    status = RunWebSocket(session, edu, *flags.host, *flags.port);
  }
  if (status != 0) return status;
  (void)store->Close();
  return 0;
}

}  // namespace velarion::app
