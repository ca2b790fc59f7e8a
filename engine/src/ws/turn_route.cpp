#include "ws/turn_route.h"

#include <algorithm>

#include "chat/chat_handler.h"

namespace velarion::ws {

TurnRoute::TurnRoute(Server& server, ClientPtr starter, std::string mode, std::string turn_id,
                     std::string conversation_id)
    : server_(server),
      mode_(std::move(mode)),
      turn_id_(std::move(turn_id)),
      conversation_id_(std::move(conversation_id)) {
  clients_.push_back(std::move(starter));
}

void TurnRoute::Send(const Json& message) {
  Json stamped = message;
  if (stamped.is_object() && chat::IsChatFrame(message.value("type", ""))) {
    stamped["mode"] = mode_;
    stamped["turn_id"] = turn_id_;
  }
  const std::string type = message.value("type", "");
  // Held while sending, so a client that joins sees each frame once: before its join's
  // summary, or after it.
  std::lock_guard lock(mu_);
  if (finished_) return;
  if (type == "chat_start") {
    started_ = true;
    shown_.clear();
  } else if (type == "chat_chunk") {
    if (const Json* content = Find(message, "content"); content && content->is_string()) {
      shown_ += content->get<std::string>();
    }
  }
  for (const auto& c : clients_) server_.Send(c, stamped);
}

void TurnRoute::Join(const ClientPtr& client) {
  std::lock_guard lock(mu_);
  if (finished_ || std::find(clients_.begin(), clients_.end(), client) != clients_.end()) return;
  clients_.push_back(client);
  joined_.push_back(client);
  if (!started_) return;
  server_.Send(client, {{"type", "chat_start"},
                        {"conversation_id", conversation_id_},
                        {"mode", mode_},
                        {"turn_id", turn_id_},
                        {"resumed", true}});
  if (!shown_.empty()) {
    server_.Send(client, {{"type", "chat_chunk"},
                          {"conversation_id", conversation_id_},
                          {"content", shown_},
                          {"mode", mode_},
                          {"turn_id", turn_id_}});
  }
}

std::vector<ClientPtr> TurnRoute::Finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  return joined_;
}

}  // namespace velarion::ws
