#pragma once
// What the lessons need from the program that carries their messages: the chat handler, the
// tool executor, the education engine, the active DAW, a task pool, and the one slot that
// holds the cancel of the running generation. The WebSocket server provides it; the lessons
// know nothing of connections, and reply through the SendFunc each call is given.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "chat/chat_handler.h"
#include "common/context.h"
#include "education/engine.h"
#include "session/session.h"

namespace velarion::lessons {

// The client a lesson message came from: the SendFunc that answers it, what keeps its
// connection open while a step it asked for runs (empty where nothing needs holding), its
// connection's id (0 when unknown: never taken for another's) and whether it is still
// connected (empty: always).
struct Requester {
  chat::SendFunc send;
  std::function<void(bool hold)> hold_place;
  uint64_t id = 0;
  std::function<bool()> connected;
};

class Host {
 public:
  virtual ~Host() = default;

  virtual std::shared_ptr<chat::ChatHandler> chat() const = 0;
  virtual std::shared_ptr<session::ToolExecutor> tools() const = 0;
  virtual std::shared_ptr<education::Engine> edu() const = 0;
  // The knowledge texts by skill id; none when they could not be loaded.
  virtual std::shared_ptr<const education::KnowledgeIndex> knowledge_index() const = 0;
  // The active DAW's display name, and the suffix its lesson variants carry ("_fl", ...).
  virtual std::string DawName() const = 0;
  virtual std::string DawSuffix() const = 0;

  // Runs `fn` on a task that ends with the host: `fn` gets a context cancelled when the host
  // stops. False when it could not start.
  virtual bool Go(std::function<void(const ContextPtr&)> fn) = 0;
  // What the learner is told when Go could not start a step.
  virtual std::string BusyText() const = 0;

  // The cancel of the running chat turn or lesson step: one slot shared with the chat.
  virtual void SetCancel(std::shared_ptr<CancelFunc> cancel) = 0;
  // Clears the slot only when it still holds `cancel`.
  virtual void ClearCancel(const std::shared_ptr<CancelFunc>& cancel) = 0;
  // Stops whatever generation the slot holds.
  virtual void CancelGeneration() = 0;
};

}  // namespace velarion::lessons
