// Handlers of the chat and sign-in messages.
#include <atomic>
#include <chrono>
#include <memory>

#include "cloud/token.h"
#include "common/log.h"
#include "common/text.h"
#include "providers/proxy_provider.h"
#include "sessions/session_manager.h"
#include "ws/frames.h"
#include "ws/server.h"
#include "ws/turn_route.h"

namespace velarion::ws {
namespace {

void OnChat(Server& s, const ClientPtr& c, const Json& frame) {
  if (!s.Admit(c->last_chat, Server::kChatGap)) {
    s.Send(c, ErrorFrame("Too many requests. Please wait a moment."));
    return;
  }
  auto chat = s.chat();
  std::string content, conversation_id;
  if (!ReadText(frame, "content", content) || !ReadText(frame, "conversation_id", conversation_id)) {
    s.Send(c, ErrorFrame("Invalid chat payload"));
    return;
  }
  if (conversation_id.empty()) conversation_id = "default";
  // The mode the turn starts in decides its conversation for the whole turn: a Create turn
  // runs in the saved session's conversation, a Learn turn in Learn's, whatever the mode
  // is switched to meanwhile.
  const bool create = chat->app_mode() == "create";
  const std::string history = create ? sessions::kSessionConversation : conversation_id;
  if (create) {
    s.sessions()->EnsureSession();
    s.sessions()->MarkDirty();
  }
  // A client waiting for its reply sends nothing meanwhile: it is never the connection
  // closed to make room for a newcomer.
  c->conn->HoldPlace(true);
  const std::string mode = create ? "create" : "learn";
  // Every frame of the turn names its mode and id, and reaches the pages that connect while
  // it runs as well as the one that sent it.
  auto route = std::make_shared<TurnRoute>(s, c, mode, chat::NewTurnId(), conversation_id);
  // The turn can be stopped from the moment it is accepted: a New Chat or a loaded session
  // that comes before its task runs stops it too.
  auto [turn_ctx, turn_cancel] = Context::WithCancel(s.root());
  auto hook = std::make_shared<CancelFunc>(turn_cancel);
  s.SetCancelChat(mode, hook);
  s.AddTurn(route);
  // The turn keeps no hold on the connection itself: one closed mid-turn is freed at once.
  std::weak_ptr<Connection> conn = c->conn;
  auto end_turn = [&s, conn, route, hook] {
    s.RemoveTurn(route);
    auto joined = route->Finish();
    // A page that connected mid-turn missed its earlier rounds: it is sent the session as
    // the turn left it.
    if (route->mode() == "create" && !joined.empty()) {
      SentSession fresh;  // read now: the turn has just changed it
      SendActiveSession(s, joined, fresh);
    }
    // Only this turn's hook is cleared: a newer turn stays stoppable.
    s.ClearCancelChat(hook);
    if (auto held = conn.lock()) held->HoldPlace(false);
  };
  // The turn keeps its mode to the end, whatever the app switches to meanwhile.
  auto mode_ctx = Context::WithValue(turn_ctx, session::kAppModeKey, mode);
  bool started = s.Go(
      [&s, chat, content, conversation_id, history, create, route, end_turn, ctx = mode_ctx, hook](const ContextPtr&) {
        const CancelFunc& cancel = *hook;
        // Once the turn is stopped or its chat cleared, nothing more of it reaches the page:
        // a late round or tool result would otherwise land in the chat that replaced it.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        chat::SendFunc send = [&s, route, ctx = ctx, ended, conversation_id, create](const Json& message) {
          if (ctx->Done()) return;
          // The exchange is on disk before the page hears it ended.
          if (create && message.value("type", "") == "chat_end") {
            s.sessions()->MarkDirty();
            s.sessions()->AutoSave();
          }
          // The page knows the chat by the id it sent.
          const Json* id = Find(message, "conversation_id");
          if (id && *id != conversation_id) {
            Json named = message;
            named["conversation_id"] = conversation_id;
            route->Send(named);
          } else {
            route->Send(message);
          }
          if (message.value("type", "") == "chat_end") *ended = true;
        };
        Status outcome = chat->HandleChat(ctx, send, content, history);
        // Each Create turn's end saves the session (only the rows it added), so a crash loses
        // at most the turn in flight. A save during the turn (a reconnect's) may have cleared
        // the mark before the reply was added: mark again so the reply is saved too.
        if (create) {
          s.sessions()->MarkDirty();
          s.sessions()->AutoSave();
        }
        if (!outcome.ok()) log::Error("Chat error", {{"error", outcome.error()}, {"conversation_id", conversation_id}});
        if (ctx->Done()) {
          // The page waits for a stopped turn's end too. A stop that came as the turn was
          // finishing held its own end back with the rest of it.
          if (!*ended) route->Send({{"type", "chat_end"}, {"conversation_id", conversation_id}, {"stopped", true}});
        } else if (!outcome.ok()) {
          route->Send({{"type", "error"}, {"message", outcome.text()}, {"retryable", false}});
        }
        end_turn();
        cancel();
      });
  // The interface waits for its turn's end: a turn that never started still ends.
  if (!started) {
    turn_cancel();
    route->Send({{"type", "error"}, {"message", Server::kBusyText}, {"retryable", true}});
    route->Send({{"type", "chat_end"}, {"conversation_id", conversation_id}});
    end_turn();
  }
}

void OnSetAuthToken(Server& s, const ClientPtr& c, const Json& frame) {
  std::string token, proxy_url;
  const Json* beta = Find(frame, "beta_lessons");
  if (!ReadText(frame, "token", token) || !ReadText(frame, "proxy_url", proxy_url) ||
      (beta && !beta->is_null() && !beta->is_boolean())) {
    s.Send(c, ErrorFrame("Invalid payload"));
    return;
  }
  bool beta_lessons = beta && beta->is_boolean() && beta->get<bool>();
  if (token.empty()) {
    s.Send(c, ErrorFrame("Empty auth token"));
    return;
  }
  if (proxy_url.empty()) {
    if (s.settings().cloud_api_base.empty()) {
      s.Send(c, ErrorFrame("No cloud address is configured: send proxy_url or set VELARION_CLOUD_API"));
      return;
    }
    proxy_url = s.settings().cloud_api_base + "/api/v1/chat/stream";
  }
  if (!cloud::IsSafeTokenDestination(proxy_url)) {
    s.Send(c, ErrorFrame("Refusing proxy_url: the sign-in token is sent only over https or to this computer"));
    return;
  }
  auto provider = std::make_shared<providers::ProxyProvider>(proxy_url, token, "");
  s.chat()->SetProvider(provider);
  s.chat()->SetLocal(false);
  s.SetAuth(token, proxy_url);
  if (auto* view = s.session()->BetaSwitch()) view->SetBetaLessons(beta_lessons);
  s.edu()->SetDevMode(beta_lessons);
  log::Info("Auth token set, provider configured",
            {{"beta_lessons", beta_lessons}, {"provider", provider->ShortName()}});
  s.Send(c, {{"type", "provider_configured"}, {"provider", provider->ShortName()}, {"model", provider->ModelID()}});
}

}  // namespace

void RegisterChatHandlers(Server& server) {
  server.Handle("chat", OnChat);
  server.Handle("set_auth_token", OnSetAuthToken);
}

}  // namespace velarion::ws
