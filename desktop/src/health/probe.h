#pragma once
// Which DAWs run and whether the engine answers: one process-table snapshot, a TCP connect
// to the engine's port and one to the dashboard port.

#include <chrono>
#include <string>
#include <vector>

#include "json/reader.h"

namespace velarion::desktop {

struct ConnectionState {
  bool ableton = false;
  bool flstudio = false;
  bool reaper = false;
  bool strudel = false;
  bool velarion = false;
  bool dashboard = false;
};

Json EncodeConnectionState(const ConnectionState& state);

bool IsAbletonRunning(const std::vector<std::string>& names);
bool IsFlStudioRunning(const std::vector<std::string>& names);
bool IsReaperRunning(const std::vector<std::string>& names);

// A TCP connect to the engine's port within `timeout`, closed at once: nothing is sent, so
// the engine neither upgrades nor restores anything for it.
bool EngineListens(int port, std::chrono::milliseconds timeout);

struct ProbePorts {
  int engine = 9876;
  int dashboard = 9880;
};

ConnectionState ProbeConnections(const ProbePorts& ports = {});

}  // namespace velarion::desktop
