#include "ws/turn_route.h"

#include <algorithm>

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
  // Held while sending, so a client that joins sees each frame once: before its join's
  // summary, or after it.
  std::lock_guard lock(mu_);
  if (finished_) return;
  round_.Note(stamped);
  for (const auto& c : clients_) server_.Send(c, stamped);
}

void TurnRoute::Join(const ClientPtr& client) {
  std::lock_guard lock(mu_);
  if (finished_ || std::find(clients_.begin(), clients_.end(), client) != clients_.end()) return;
  clients_.push_back(client);
  joined_.push_back(client);
  for (const Json& frame : round_.Replay()) server_.Send(client, frame);
}

std::vector<ClientPtr> TurnRoute::Finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  return joined_;
}

}  // namespace velarion::ws
