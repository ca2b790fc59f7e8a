#pragma once
// The lesson messages of the web interface: each is read here and handed to the lessons
// module, which answers the client that sent it.

#include "ws/server.h"

namespace velarion::ws {

void RegisterLessonHandlers(Server& server);
// Sends one "education_state" message to the client.
void SendEducationState(Server& server, const ClientPtr& client);
// Installs the lesson context of the active lesson for the current DAW; sends nothing.
void RestoreActiveLessonState(Server& server, const ClientPtr& client);

}  // namespace velarion::ws
