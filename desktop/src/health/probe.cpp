#include "health/probe.h"

#include <algorithm>

#include "process/process_table.h"
#include "system/net.h"

namespace velarion::desktop {
namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(300);

bool NameIs(const std::vector<std::string>& names, std::initializer_list<const char*> wanted) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return std::any_of(wanted.begin(), wanted.end(), [&](const char* w) { return n == w; });
  });
}

}  // namespace

Json EncodeConnectionState(const ConnectionState& s) {
  Json out = Json::object();
  out["ableton"] = s.ableton;
  out["flstudio"] = s.flstudio;
  out["reaper"] = s.reaper;
  out["strudel"] = s.strudel;
  out["velarion"] = s.velarion;
  out["dashboard"] = s.dashboard;
  return out;
}

bool IsAbletonRunning(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.find("Ableton Live") != std::string::npos || n == "Live"; });
}

bool IsFlStudioRunning(const std::vector<std::string>& names) { return NameIs(names, {"OsxFL", "FL.exe", "FL64.exe"}); }

// "reaper" is REAPER's native Linux build.
bool IsReaperRunning(const std::vector<std::string>& names) {
  return NameIs(names, {"REAPER", "reaper.exe", "reaper"});
}

bool EngineListens(int port, std::chrono::milliseconds timeout) {
  // Only the TCP handshake: a WebSocket client would be a connection the engine sets up
  // for (lesson and saved-session restores, log lines), every few seconds all day long.
  return TcpAnswers(port, timeout);
}

ConnectionState ProbeConnections(const ProbePorts& ports) {
  ConnectionState s;
  std::vector<std::string> names = ProcessNames();
  s.velarion = s.strudel = EngineListens(ports.engine, kProbeTimeout);
  s.ableton = IsAbletonRunning(names);
  s.flstudio = IsFlStudioRunning(names);
  s.reaper = IsReaperRunning(names);
  s.dashboard = TcpAnswers(ports.dashboard, kProbeTimeout);
  return s;
}

}  // namespace velarion::desktop
