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
  server_.SendEach(clients_, stamped);
}

void TurnRoute::Join(const ClientPtr& client) {
  std::lock_guard lock(mu_);
  // Read under the lock that Leave takes after the client is marked gone: a join either
  // sees the mark, or comes before the leave that undoes it.
  if (finished_ || client->gone || std::find(clients_.begin(), clients_.end(), client) != clients_.end()) return;
  clients_.push_back(client);
  joined_.push_back(client);
  for (const Json& frame : round_.Replay()) server_.Send(client, frame);
}

void TurnRoute::Leave(const ClientPtr& client) {
  std::lock_guard lock(mu_);
  std::erase(clients_, client);
  std::erase(joined_, client);
}

std::vector<ClientPtr> TurnRoute::Finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  clients_.clear();
  std::vector<ClientPtr> joined;
  joined.swap(joined_);
  std::erase_if(joined, [](const ClientPtr& c) { return c->gone.load(); });
  return joined;
}

}  // namespace velarion::ws
