#pragma once
// Building the application context at start-up: on a thread of its own with an 8 MiB stack,
// which the start-up waits for. A failure there is not recoverable: the process ends with
// exit status 101 and a message on standard error.

#include <functional>
#include <optional>
#include <string>

#include "appconfig/app_context.h"

namespace velarion::desktop::appconfig {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kStartupFailureExit = 101;

// Runs `body` on a new thread with an 8 MiB stack and waits for it. nullopt when it ran;
// otherwise the start-up's message: the thread could not be created, or `body` threw.
std::optional<std::string> RunOnContextThread(const std::function<void()>& body);

// GeneratedContext(assets, dev_mode) on the context thread; on failure writes the message to
// standard error and ends the process with exit status 101.
AppContext StartupContext(assets::AssetTable assets, bool dev_mode = false);

}  // namespace velarion::desktop::appconfig
