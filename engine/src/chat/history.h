#pragma once
// Conversation history hygiene applied before every model round: old large tool results
// are shortened, and tool uses that never got a result are answered, so providers accept
// the history.

#include <cstddef>
#include <string>
#include <vector>

#include "chat/conversation_store.h"
#include "providers/provider.h"

namespace velarion::chat {

inline constexpr size_t kToolResultLimit = 2000;
// The 42-byte result written for a tool use that was never answered.
inline constexpr const char* kInterruptedResult = R"({"status":"error","message":"interrupted"})";

// Shortens results over the limit in every message but the last. The blocks are shared
// with the store, so the store's write lock is taken while rewriting.
std::vector<providers::Message>& TruncateHistoricalToolResults(std::vector<providers::Message>& messages,
                                                               ConversationStore* store = nullptr);

// A new list in which every assistant tool use is answered in the following user message.
std::vector<providers::Message> RepairOrphanedToolUse(const std::vector<providers::Message>& messages);

// A search result reduced to names and locations, or empty text when it is not one.
std::string CompactSearchResult(const std::string& content);

}  // namespace velarion::chat
