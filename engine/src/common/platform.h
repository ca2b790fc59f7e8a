#pragma once
// The few operating-system services the engine needs, behind plain functions so that
// tests steer them through the environment (HOME) and real signals.

#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace velarion::platform {

// The user's home folder: $HOME, else the password database entry.
Result<std::string> HomeDir();

// A path as a user or an MCP host wrote it, with a leading "~" or "~/" read as HomeDir(), as
// a shell would: a value quoted where it is set (a host's configuration, a unit file) reaches
// the engine unexpanded. "~user" and everything else come back unchanged, and so does the
// path when there is no home folder.
std::string ExpandHome(const std::string& path);

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts later, so
// that WaitForTerminationSignal receives them instead of the default handler. Call once
// at the top of main, before any thread exists. Also ignores SIGPIPE: a peer that closes
// its socket must not end the engine.
void BlockTerminationSignals();

// Gives every memory block of 256 KiB or more a mapping of its own, so that freeing one
// (a large message, a long reply) hands its memory back to the system at once. Left alone,
// the C library raises that threshold to the largest block freed so far, and what large
// messages used then stays with each thread's heap for good. Call once at the top of main.
void ReturnLargeBlocksToSystem();

// Hands the heaps' free memory back to the system, after a large message.
void TrimHeap();

// Waits for SIGINT or SIGTERM. Returns the signal's name ("interrupt" or "terminated"),
// or nullopt when `ctx` ends first.
std::optional<std::string> WaitForTerminationSignal(const ContextPtr& ctx);

}  // namespace velarion::platform
