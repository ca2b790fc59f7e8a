#pragma once
// Every chat conversation, in memory, by conversation id, with the lesson each one is
// bound to. Lists handed out share their content blocks with the store.

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "providers/provider.h"

namespace velarion::chat {

// Conversations longer than this are windowed when read: the first message, then the
// newest ones.
inline constexpr size_t kHistoryWindow = 40;

// The conversation that lessons are taught in.
inline constexpr const char* kLessonConversation = "default";

// A conversation as a lesson's chat shows it: its messages, where each step's part begins,
// and which messages the learner typed (the others a user message can be are the engine's
// own prompts and tool results, which the learner never saw).
struct LessonTranscript {
  struct StepMark {
    size_t at = 0;  // messages from here on, to the next mark, belong to this step
    std::string lesson_id;
    int64_t step = 0;
  };
  std::vector<providers::Message> messages;
  std::vector<StepMark> steps;
  std::vector<size_t> questions;
};

class ConversationStore {
 public:
  std::vector<providers::Message> GetMessages(const std::string& id) const;
  // The whole conversation, without the window: saved sessions number every message.
  std::vector<providers::Message> GetAllMessages(const std::string& id) const;
  void AddMessage(const std::string& id, const std::string& role,
                  std::vector<std::shared_ptr<providers::ContentBlock>> content);
  // Adds the learner's own message (a "user" message that a lesson's chat shows).
  void AddQuestion(const std::string& id, std::vector<std::shared_ptr<providers::ContentBlock>> content);
  // Messages added from now on belong to this lesson step (until the next mark).
  void MarkLessonStep(const std::string& id, const std::string& lesson_id, int64_t step);
  LessonTranscript GetLessonTranscript(const std::string& id) const;
  // Also forgets the step marks and which messages were the learner's.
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
  struct Marks {
    std::vector<LessonTranscript::StepMark> steps;
    std::vector<size_t> questions;
  };
  std::map<std::string, Marks> marks_;
};

}  // namespace velarion::chat
