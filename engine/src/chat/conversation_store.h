#pragma once
// Every chat conversation, in memory, by conversation id, with the lesson each one is
// bound to. Lists handed out share their content blocks with the store.

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "providers/provider.h"

namespace velarion::chat {

// Conversations longer than this are windowed when read: the first message, then the
// newest ones.
inline constexpr size_t kHistoryWindow = 40;

class ConversationStore {
 public:
  std::vector<providers::Message> GetMessages(const std::string& id) const;
  // The whole conversation, without the window: saved sessions number every message.
  std::vector<providers::Message> GetAllMessages(const std::string& id) const;
  void AddMessage(const std::string& id, const std::string& role,
                  std::vector<std::shared_ptr<providers::ContentBlock>> content);
  void Clear(const std::string& id);
  // Sets the conversation to `messages` only when it holds none, in one step, so that a
  // turn adding to it meanwhile is never overwritten. True when it was set.
  bool ReplaceIfEmpty(const std::string& id, std::vector<providers::Message> messages);
  // An empty lesson id removes the binding.
  void SetLesson(const std::string& id, const std::string& lesson_id);
  std::string GetActiveLesson(const std::string& id) const;

 private:
  // Shortening old tool results rewrites blocks the store shares with every list it has
  // handed out, so it holds the store's write lock meanwhile.
  friend std::vector<providers::Message>& TruncateHistoricalToolResults(std::vector<providers::Message>& messages,
                                                                        ConversationStore* store);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<providers::Message>> conversations_;
  std::map<std::string, std::string> lesson_active_;
};

}  // namespace velarion::chat
