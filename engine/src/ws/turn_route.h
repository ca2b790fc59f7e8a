#pragma once
// Where the frames of one running chat turn go: the client that started it, and every
// client that connects while it runs (a page reloaded after its web process died), which
// first hears where the turn stands. Every frame names the turn's mode and id.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat/chat_handler.h"
#include "common/json.h"
#include "ws/server.h"

namespace velarion::ws {

class TurnRoute {
 public:
  TurnRoute(Server& server, ClientPtr starter, std::string mode, std::string turn_id, std::string conversation_id);

  const std::string& mode() const { return mode_; }
  const std::string& turn_id() const { return turn_id_; }

  // Stamps `message` with the turn's mode and id and sends it to every client on the route.
  void Send(const Json& message);
  // Puts a client that connected mid-turn on the route: it is sent a "chat_start" (with
  // "resumed": true) and the text of the round streaming now, then every later frame.
  // Nothing once the turn has ended, or for a client whose connection has ended.
  void Join(const ClientPtr& client);
  // Takes a client whose connection ended off the route, the one that started the turn too:
  // the route holds no closed connection.
  void Leave(const ClientPtr& client);
  // No frame goes out after this, and the route lets go of its clients; the clients that
  // joined mid-turn and are still connected, which missed the turn's earlier rounds.
  std::vector<ClientPtr> Finish();

 private:
  Server& server_;
  const std::string mode_, turn_id_, conversation_id_;
  mutable std::mutex mu_;
  std::vector<ClientPtr> clients_;
  std::vector<ClientPtr> joined_;
  bool finished_ = false;
  chat::RoundSoFar round_;
};

}  // namespace velarion::ws
