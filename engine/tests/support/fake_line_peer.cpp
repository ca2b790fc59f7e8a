/*
 * Plays the far end of a TCP connection for tests: a background thread accepts a client, splits
 * what it sends into lines, records them and answers as the responder says. Run() takes
 * connections one after another and Serve() handles one until it ends, so a second client waits in
 * the listen queue. Settings, recorded lines and the late-line and disconnect counts are shared
 * with the test under `mu_`; the waits for them sleep on `cv_`. Destruction writes one byte to the
 * `wake_` pipe, which both poll loops watch, then joins the thread.
 */
#include "support/fake_line_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velarion::testing {

FakeLinePeer::FakeLinePeer(Responder responder, const std::string& host, int port) : responder_(std::move(responder)) {
  // A colon occurs in IPv6 addresses such as "::1" but not in IPv4 ones, so it picks the address
  // family.
  bool v6 = host.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  // Lets a test listen again on a port whose earlier connections are still in TIME_WAIT, as when a
  // peer is restarted on the same port.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(listen_fd_, 8) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind " + host + ": " + std::strerror(errno));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asks the system for the bound port, since with port 0 the number is chosen during bind.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { Run(); });
}

FakeLinePeer::~FakeLinePeer() {
  // Set before the wake-up byte, so that Run() finds it when Serve() returns. The byte is never
  // read, so the pipe stays readable and wakes both Serve()'s poll and Run()'s. The descriptors
  // are closed only after the join, when the thread no longer uses them.
  stopping_ = true;
  (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeLinePeer::SetResponder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

std::vector<std::string> FakeLinePeer::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool FakeLinePeer::WaitForLines(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

void FakeLinePeer::SetLateLine(LateLine late, std::chrono::milliseconds after) {
  std::lock_guard lock(mu_);
  late_ = std::move(late);
  late_after_ = after;
}

void FakeLinePeer::SetGreeting(std::string line, std::chrono::milliseconds after) {
  std::lock_guard lock(mu_);
  greeting_ = std::move(line);
  greeting_after_ = after;
}

bool FakeLinePeer::WaitForLateLines(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return late_sent_ >= count; });
}

bool FakeLinePeer::WaitForDisconnects(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return disconnects_ >= count; });
}

void FakeLinePeer::Drop() {
  int fd = current_fd_.load();
  // Only shuts the socket down; the descriptor still belongs to Run(). Serve() then sees the end
  // of the stream and returns, and Run() closes the socket and counts the disconnect.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void FakeLinePeer::Run() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    current_fd_ = fd;
    Serve(fd);
    // Cleared before the close, so a Drop() that starts later finds no connection instead of an
    // old descriptor number.
    current_fd_ = -1;
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      ++disconnects_;
    }
    cv_.notify_all();
  }
}

void FakeLinePeer::Serve(int fd) {
  std::string buffer;
  char chunk[65536];
  auto send_all = [fd](const std::string& out) {
    size_t off = 0;
    while (off < out.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // could end the test process.
      ssize_t w = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  };
  // Late lines not yet due, in the order they fall due.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> late;
  auto add_late = [&late](std::chrono::steady_clock::time_point due, std::string line) {
    // upper_bound inserts after entries with the same due time, so lines due together go out in
    // the order they were added.
    auto at = std::upper_bound(late.begin(), late.end(), due, [](auto t, const auto& e) { return t < e.first; });
    late.emplace(at, due, std::move(line));
  };
  {
    std::lock_guard lock(mu_);
    if (!greeting_.empty()) add_late(std::chrono::steady_clock::now() + greeting_after_, greeting_ + "\n");
  }
  for (;;) {
    int timeout = -1;
    if (!late.empty()) {
      // Rounded up, because 0.4 ms cut down to 0 would make poll return at once, over and over,
      // until the line was due. The floor of 0 below matters for an overdue line, as a negative
      // time-out makes poll wait without limit.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(late.front().first - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0) continue;
    if (fds[1].revents) return;
    // Sends at most one late line per pass. If another is already due, the next poll has a
    // time-out of 0 and the loop comes straight back here.
    if (!late.empty() && std::chrono::steady_clock::now() >= late.front().first) {
      if (!send_all(late.front().second)) return;
      late.erase(late.begin());
      {
        std::lock_guard lock(mu_);
        ++late_sent_;
      }
      cv_.notify_all();
    }
    if (!fds[0].revents) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // TCP keeps no message borders: one read may hold several lines or part of one. An unfinished
    // line stays in `buffer` until its newline comes, and is never recorded if the connection ends
    // first.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      Responder responder;
      LateLine late_line;
      std::chrono::milliseconds late_after;
      {
        // The line is recorded and the callbacks copied under the lock, but they run after it is
        // released. A responder may therefore call Lines() or SetResponder() without deadlock, and
        // a new responder applies from the next line taken.
        std::lock_guard lock(mu_);
        lines_.push_back(line);
        responder = responder_;
        late_line = late_;
        late_after = late_after_;
      }
      cv_.notify_all();
      // The line has already been announced here, so WaitForLines() can return before the answer
      // is sent. Without a responder the empty Action sends nothing.
      Action action = responder ? responder(line) : Action{};
      // The wait blocks the whole connection, so late lines that fall due meanwhile go out only
      // afterwards.
      if (action.delay.count() > 0) std::this_thread::sleep_for(action.delay);
      std::string out = action.raw;
      for (const auto& r : action.replies) out += r + "\n";
      if (!send_all(out)) return;
      if (std::string extra = late_line ? late_line(line) : std::string(); !extra.empty()) {
        // The delay counts from the moment the answer has been sent, not from the arrival of the
        // line.
        add_late(std::chrono::steady_clock::now() + late_after, extra + "\n");
      }
      if (action.close) return;
    }
  }
}

// Answers {"type":"get_clips"} with {"status":"ok","clips":[]}, and a command without a special
// case below with the status alone.
FakeLinePeer::Action FakeLinePeer::AcceptEverythingReaper(const std::string& line) {
  static const std::map<std::string, std::string> kListKey = {{"get_tracks", "tracks"},
                                                              {"get_clips", "clips"},
                                                              {"get_clip_notes", "notes"},
                                                              {"get_devices", "devices"},
                                                              {"get_device_parameters", "parameters"}};
  // With exceptions off, bad JSON gives a discarded value that is not an object, so it too gets
  // the plain "ok".
  nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  nlohmann::json reply = {{"status", "ok"}};
  if (request.is_object()) {
    auto it = kListKey.find(request.value("type", ""));
    if (it != kListKey.end()) reply[it->second] = nlohmann::json::array();
    // The session info and the mixer state always carry these.
    if (request.value("type", "") == "get_session_info") {
      reply.update({{"tempo", 120}, {"is_playing", false}, {"track_count", 0}, {"daw_version", "7.0"}});
    }
    if (request.value("type", "") == "get_mixer_state") reply.update({{"volume", 1.0}, {"pan", 0.0}});
    // Creates and loads say where the new thing went, as the extension does: a new track
    // where it was asked for (appended ones after the last), a new FX after the others.
    static std::atomic<int64_t> appended{0}, fx{0};
    const std::string type = request.value("type", "");
    if (type == "create_midi_track" || type == "create_audio_track") {
      // A missing index counts as -1, and a negative one means append: an index of 3 is answered
      // with 3, while -1 takes the next number from `appended`.
      int64_t at = request.contains("params") ? request["params"].value("index", int64_t{-1}) : -1;
      reply["index"] = at >= 0 ? at : appended++;
    }
    if (type == "load_device") reply["fx_index"] = fx++;
  }
  Action ok;
  ok.replies = {reply.dump()};
  return ok;
}

}  // namespace velarion::testing
