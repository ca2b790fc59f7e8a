#include "health/probe.h"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/net.h"
#include "platform/proc.h"

namespace velarion::desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kProbeTimeout = std::chrono::milliseconds(300);
constexpr size_t kMaxReply = 64 * 1024;

bool SendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  return true;
}

// Appends what arrives before the deadline; false on close, error or time-out.
bool ReadMore(int fd, std::string& buf, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return buf.size() <= kMaxReply;
  }
}

std::string MaskedText(const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(0x81);
  frame += static_cast<char>(0x80 | payload.size());  // short payloads only
  unsigned char mask[4];
  randombytes_buf(mask, sizeof mask);
  frame.append(reinterpret_cast<char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

enum class Frame { kNeedMore, kWhole, kBad };

// Cuts one whole frame off the front of `buf`.
Frame TakeFrame(std::string& buf, unsigned& opcode, std::string& payload) {
  if (buf.size() < 2) return Frame::kNeedMore;
  auto b = [&](size_t i) { return static_cast<unsigned char>(buf[i]); };
  opcode = b(0) & 0x0F;
  bool masked = b(1) & 0x80;
  uint64_t len = b(1) & 0x7F;
  size_t header = 2;
  if (len == 126) {
    if (buf.size() < 4) return Frame::kNeedMore;
    len = (uint64_t(b(2)) << 8) | b(3);
    header = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return Frame::kNeedMore;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
    header = 10;
  }
  if (len > kMaxReply) return Frame::kBad;
  if (masked) header += 4;
  if (buf.size() < header + len) return Frame::kNeedMore;
  payload = buf.substr(header, len);
  if (masked) {
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= buf[header - 4 + i % 4];
  }
  buf.erase(0, header + len);
  return Frame::kWhole;
}

bool Ping(int fd, int port, Clock::time_point deadline) {
  unsigned char nonce[16];
  randombytes_buf(nonce, sizeof nonce);
  char key[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(key, sizeof key, nonce, sizeof nonce, sodium_base64_VARIANT_ORIGINAL);
  std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\nOrigin: velarion://app\r\n\r\n";
  if (!SendAll(fd, request, deadline)) return false;
  std::string buf;
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buf, deadline)) return false;
  }
  if (buf.rfind("HTTP/1.1 101", 0) != 0) return false;
  buf.erase(0, head_end + 4);
  if (!SendAll(fd, MaskedText(R"({"type":"ping"})"), deadline)) return false;
  for (;;) {
    unsigned opcode = 0;
    std::string payload;
    switch (TakeFrame(buf, opcode, payload)) {
      case Frame::kBad:
        return false;
      case Frame::kNeedMore:
        if (!ReadMore(fd, buf, deadline)) return false;
        continue;
      case Frame::kWhole:
        break;
    }
    if (opcode == 0x8) return false;
    if (opcode == 0x1) {
      auto doc = ReadJson(payload, ReadOptions{.reject_duplicate_keys = false});
      if (doc && doc->value.is_object() && doc->value.value("type", Json()) == "pong") return true;
    }
  }
}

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

bool EngineAnswersPing(int port, std::chrono::milliseconds timeout) {
  if (sodium_init() < 0) return false;
  auto deadline = Clock::now() + timeout;
  int fd = ConnectLoopback(port, timeout);
  if (fd < 0) return false;
  bool ok = Ping(fd, port, deadline);
  if (ok) {
    // A polite close; the answer isn't awaited.
    unsigned char close_frame[6] = {0x88, 0x80, 0, 0, 0, 0};
    send(fd, close_frame, sizeof close_frame, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  close(fd);
  return ok;
}

ConnectionState ProbeConnections(const ProbePorts& ports) {
  ConnectionState s;
  std::vector<std::string> names = ProcessNames();
  s.velarion = s.strudel = EngineAnswersPing(ports.engine, kProbeTimeout);
  s.ableton = IsAbletonRunning(names);
  s.flstudio = IsFlStudioRunning(names);
  s.reaper = IsReaperRunning(names);
  s.dashboard = TcpAnswers(ports.dashboard, kProbeTimeout);
  return s;
}

}  // namespace velarion::desktop
