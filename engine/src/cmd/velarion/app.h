#pragma once
// Start-up of velarion-go: flags, logging, the state store, the DAW adapter, then the
// WebSocket or MCP front end until a signal or the MCP host ends it.

#include <string>
#include <vector>

namespace velarion::app {

// Runs the engine with the command-line arguments after the program name and returns the
// process exit status: 0 after an orderly stop, 1 when start-up fails, 2 on a malformed
// command line.
int Run(const std::vector<std::string>& args);

}  // namespace velarion::app
