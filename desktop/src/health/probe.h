#pragma once
// Which DAWs run and whether the engine answers: one process-table snapshot, a WebSocket
// ping to the engine's port and a TCP connect to the dashboard port.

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

// A WebSocket handshake with Origin "velarion://app" whose {"type":"ping"} gets
// {"type":"pong"} back, all within `timeout`. A bare TCP listener is not the engine.
bool EngineAnswersPing(int port, std::chrono::milliseconds timeout);

struct ProbePorts {
  int engine = 9876;
  int dashboard = 9880;
};

ConnectionState ProbeConnections(const ProbePorts& ports = {});

}  // namespace velarion::desktop
