// Names of the chat turn that the lesson code works with.
#pragma once

#include "chat/chat_handler.h"
#include "chat/conversation_store.h"

namespace velarion::lessons {

using chat::ChatHandler;
using chat::ConversationStore;
using chat::LessonContext;
using chat::LessonHooks;
using chat::ModelTier;
using chat::SendFunc;
using chat::SkillBridge;

}  // namespace velarion::lessons
