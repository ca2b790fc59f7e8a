/*
 * Provides MIDI ports from a backend chosen by environment variables, and implements the loopback
 * one, which carries each message as a line of hex text over TCP. Opening a port dials the peer
 * named in the settings, or joins the stream already open under that name; the stream closes when
 * its last port goes. Sends run on the caller's thread, while a reader thread per stream parses
 * lines and calls the input handler. Configuration errors become a backend whose calls fail with
 * the reason.
 */
#include "system/midi_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "system/system_view.h"

namespace velarion::desktop::system {
namespace {

constexpr int kDialTimeoutMs = 5000;
// Limits one wait for room in the socket, not a whole message; each wait that ends in time lets
// the next start afresh.
constexpr int kWriteTimeoutMs = 5000;
// A SysEx input buffer holds 4096 bytes; a longer line is refused whole.
constexpr size_t kMaxLine = 64 * 1024;

// Dropping "\r" lets a peer end its lines with CRLF; ParseMidiHexLine itself would refuse that
// character.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tries the resolved addresses in order and returns the first socket that connects, still
// non-blocking; the caller owns it. When none connects, the error is that of the last address
// tried.
Result<int> Dial(const LoopbackCable& cable) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string port = std::to_string(cable.port);
  int rc = ::getaddrinfo(cable.host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return Fail("connect to loopback peer: " + std::string(gai_strerror(rc)));
  int last_errno = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll can bound the wait.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int connected = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (connected == 0) break;
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // The limit holds for each address: a host with three silent ones can take 15 seconds.
      int ready = ::poll(&p, 1, kDialTimeoutMs);
      int soerr = ready > 0 ? 0 : ETIMEDOUT;
      socklen_t len = sizeof soerr;
      // A refused connection also wakes poll, so only SO_ERROR tells success from failure.
      if (ready > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) break;
      last_errno = soerr;
    } else {
      last_errno = errno;
    }
    ::close(fd);
    // Reset so that a negative descriptor after the loop means that no address worked.
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return Fail("connect to loopback peer: " + OsErrorText(last_errno));
  return fd;
}

// One TCP stream shared by the input and the output port of one name; a reader thread
// splits it into lines and hands each message to the attached input handler.
class Cable {
 public:
  explicit Cable(int fd) : fd_(fd) {
    int wake[2];
    // Should the pipe fail, both ends stay -1 and the reader watches the socket alone, which the
    // destructor's shutdown still wakes.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = wake[0];
      wake_write_ = wake[1];
    }
    // Started after the wake descriptors are set, because the reader uses them without a lock.
    reader_ = std::thread([this] { ReadLoop(); });
  }
  // The reader is woken and joined before anything is closed; closing first would let a descriptor
  // number be reused while the reader still polls it.
  ~Cable() {
    ::shutdown(fd_, SHUT_RDWR);
    if (wake_write_ >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_write_, &b, 1);
    }
    reader_.join();
    ::close(fd_);
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
  }
  Cable(const Cable&) = delete;
  Cable& operator=(const Cable&) = delete;

  // The lock is held for the whole line, so messages from two threads can't mix. The bytes 90 3C
  // 7F go out as "903C7F" and a newline, 7 characters; if send takes 4, the next call starts at
  // offset 4.
  Status Send(std::span<const uint8_t> message) {
    std::lock_guard lock(write_mu_);
    if (dead_) return Fail("the loopback peer closed the cable");
    std::string line = MidiHexLine(message) + "\n";
    size_t off = 0;
    while (off < line.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the process.
      ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, kWriteTimeoutMs) > 0) continue;
        return Fail("write to loopback peer: " + OsErrorText(ETIMEDOUT));
      }
      return Fail("write to loopback peer: " + OsErrorText(errno));
    }
    return Status::Ok();
  }

  // A stream has one handler at a time; a second input is refused until Detach clears the first.
  Status Attach(MidiHandler handler) {
    std::lock_guard lock(mu_);
    if (handler_) return Fail("MIDI input port is already open");
    handler_ = std::move(handler);
    return Status::Ok();
  }

  // Waits for a handler call in progress, so the caller's state may go once this returns.
  void Detach() {
    std::unique_lock lock(mu_);
    handler_ = nullptr;
    // A handler may close its own input. Waiting then would be waiting for itself, so the
    // delivering thread passes straight through.
    if (delivering_ && deliverer_ != std::this_thread::get_id()) cv_.wait(lock, [&] { return !delivering_; });
  }

 private:
  // Copies the handler under the lock and calls it without, so the handler can itself call Detach.
  // The delivering_ flag covers the gap: Detach on another thread sees it and waits.
  void Deliver(const MidiBytes& message) {
    std::unique_lock lock(mu_);
    if (!handler_) return;
    MidiHandler h = handler_;
    delivering_ = true;
    deliverer_ = std::this_thread::get_id();
    lock.unlock();
    try {
      h(message);
    } catch (...) {
      // The input thread has nobody to report to.
    }
    lock.lock();
    delivering_ = false;
    cv_.notify_all();
  }

  void ReadLoop() {
    std::string buffer;
    bool skipping = false;
    char chunk[4096];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      // With a count of 1 the second entry is not polled and its revents stays 0, so the test
      // below is still valid.
      int ready = ::poll(p, wake_read_ >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (p[1].revents & POLLIN)) break;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // Zero means the peer closed its side; other errors end the loop too.
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t nl;
      // TCP keeps no message borders: a chunk may hold several lines or part of one. After
      // "903C7F", a newline and "80", one message is delivered and "80" waits in the buffer for
      // the rest.
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        // This newline ends the oversized line whose start was thrown away, so its tail must not
        // be parsed as a message.
        if (skipping) {
          skipping = false;
          continue;
        }
        if (Trim(line).empty()) continue;
        auto bytes = ParseMidiHexLine(Trim(line));
        // A line that doesn't parse is dropped and the stream goes on with the next.
        if (bytes.ok()) Deliver(*bytes);
      }
      if (buffer.size() > kMaxLine) {
        buffer.clear();
        skipping = true;
      }
    }
    // Taken so that a Send in progress finishes first; later ones fail at once.
    std::lock_guard lock(write_mu_);
    dead_ = true;
  }

  int fd_;
  int wake_read_ = -1, wake_write_ = -1;
  // Guards dead_ and the order of outgoing bytes. It is separate from mu_, which guards the
  // handler and delivery fields, so a stalled send doesn't hold up incoming messages.
  std::mutex write_mu_;
  bool dead_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  MidiHandler handler_;
  bool delivering_ = false;
  std::thread::id deliverer_;
  std::thread reader_;
};

class LoopbackOutput final : public MidiOutput {
 public:
  explicit LoopbackOutput(std::shared_ptr<Cable> cable) : cable_(std::move(cable)) {}
  Status Send(std::span<const uint8_t> message) override { return cable_->Send(message); }

 private:
  std::shared_ptr<Cable> cable_;
};

class LoopbackInput final : public MidiInput {
 public:
  explicit LoopbackInput(std::shared_ptr<Cable> cable) : cable_(std::move(cable)) {}
  // Detaches before the share of the cable is released: an output of the same name may keep the
  // stream and its reader running.
  ~LoopbackInput() override { cable_->Detach(); }

 private:
  std::shared_ptr<Cable> cable_;
};

// Lists the configured names without connecting, so a peer that is down shows up only when a port
// is opened.
class LoopbackMidiPorts final : public MidiPorts {
 public:
  explicit LoopbackMidiPorts(std::vector<LoopbackCable> cables) : cables_(std::move(cables)) {}
  bool ServiceAvailable() override { return true; }
  Result<std::vector<std::string>> OutputNames() override { return Names(); }
  Result<std::vector<std::string>> InputNames() override { return Names(); }

  Result<std::unique_ptr<MidiOutput>> OpenOutput(const std::string& name) override {
    auto cable = CableFor(name);
    if (!cable.ok()) return Fail(cable.error());
    return std::unique_ptr<MidiOutput>(new LoopbackOutput(std::move(*cable)));
  }

  Result<std::unique_ptr<MidiInput>> OpenInput(const std::string& name, MidiHandler handler) override {
    auto cable = CableFor(name);
    if (!cable.ok()) return Fail(cable.error());
    // This fails only while another input holds the stream, so dropping our share here doesn't
    // close it.
    if (Status st = (*cable)->Attach(std::move(handler)); !st.ok()) return Fail(st.error());
    return std::unique_ptr<MidiInput>(new LoopbackInput(std::move(*cable)));
  }

 private:
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& c : cables_) names.push_back(c.name);
    return names;
  }

  // The input and the output of one name ride the same stream while either is open.
  Result<std::shared_ptr<Cable>> CableFor(const std::string& name) {
    const LoopbackCable* found = nullptr;
    for (const auto& c : cables_) {
      // The search runs on after a match, so of two entries with one name the later is used.
      if (c.name == name) found = &c;
    }
    if (!found) return Fail("no such port");
    // Held through the dial, so two threads opening one name end up on one stream; opens of other
    // names wait as well.
    std::lock_guard lock(mu_);
    if (auto existing = open_[name].lock()) return existing;
    auto fd = Dial(*found);
    if (!fd.ok()) return Fail(fd.error());
    auto cable = std::make_shared<Cable>(*fd);
    open_[name] = cable;
    return cable;
  }

  const std::vector<LoopbackCable> cables_;
  std::mutex mu_;
  // Weak, so the map doesn't keep a connection up; once its ports are gone the next open dials
  // again.
  std::map<std::string, std::weak_ptr<Cable>> open_;
};

// Keeps the reason a backend couldn't be set up and returns it from each listing or open, so the
// caller gets a usable object.
class UnavailableMidiPorts final : public MidiPorts {
 public:
  explicit UnavailableMidiPorts(std::string reason) : reason_(std::move(reason)) {}
  bool ServiceAvailable() override { return false; }
  Result<std::vector<std::string>> OutputNames() override { return Fail(reason_); }
  Result<std::vector<std::string>> InputNames() override { return Fail(reason_); }
  Result<std::unique_ptr<MidiOutput>> OpenOutput(const std::string&) override { return Fail(reason_); }
  Result<std::unique_ptr<MidiInput>> OpenInput(const std::string&, MidiHandler) override { return Fail(reason_); }

 private:
  std::string reason_;
};

}  // namespace

std::string MidiHexLine(std::span<const uint8_t> bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Accepts either letter case and blanks between bytes: "90 3c" gives two bytes, while "9 0" and
// "903" are errors. An empty line gives an empty message, so the reader filters those out
// beforehand.
Result<MidiBytes> ParseMidiHexLine(std::string_view line) {
  MidiBytes out;
  // The first digit of a pair waits here, -1 meaning none; 9 and then 0 make 9 * 16 + 0 = 144, the
  // byte 0x90.
  int high = -1;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (high >= 0) return Fail("hex byte split by a space");
      continue;
    }
    int v = HexValue(c);
    if (v < 0) return Fail("line is not hexadecimal");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return Fail("odd number of hex digits");
  return out;
}

// Reads entries such as "A=host:9000; B=host:9001". Empty entries, as after a closing ";", are
// skipped, but one bad entry fails the whole setting, with that entry quoted in the error.
Result<std::vector<LoopbackCable>> ParseLoopbackCables(std::string_view setting) {
  std::vector<LoopbackCable> cables;
  while (!setting.empty()) {
    size_t semi = setting.find(';');
    std::string_view entry = Trim(setting.substr(0, semi));
    setting = semi == std::string_view::npos ? std::string_view() : setting.substr(semi + 1);
    if (entry.empty()) continue;
    auto bad = [&](const char* why) {
      return Fail("loopback MIDI port \"" + std::string(entry) + "\": " + why + " (want name=host:port)");
    };
    // The last "=" splits the entry, so a port name may contain one.
    size_t eq = entry.rfind('=');
    if (eq == std::string_view::npos) return bad("no \"=\"");
    if (eq == 0) return bad("no name");
    LoopbackCable c;
    c.name = std::string(Trim(entry.substr(0, eq)));
    std::string_view addr = Trim(entry.substr(eq + 1));
    // The last colon, because an IPv6 host has colons of its own; its square brackets are removed
    // below, as getaddrinfo takes the bare form.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return bad("no host:port");
    std::string_view host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string_view port_text = addr.substr(colon + 1);
    int port = 0;
    // Five digits at most keep the sum at 99999 or below, so it can't overflow before the range
    // check.
    if (port_text.empty() || port_text.size() > 5) return bad("bad port");
    for (char ch : port_text) {
      if (ch < '0' || ch > '9') return bad("bad port");
      port = port * 10 + (ch - '0');
    }
    if (port < 1 || port > 65535 || host.empty()) return bad("bad port");
    c.host = std::string(host);
    c.port = port;
    cables.push_back(std::move(c));
  }
  return cables;
}

std::shared_ptr<MidiPorts> NewLoopbackMidiPorts(std::vector<LoopbackCable> cables) {
  return std::make_shared<LoopbackMidiPorts>(std::move(cables));
}

std::shared_ptr<MidiPorts> NewUnavailableMidiPorts(std::string reason) {
  return std::make_shared<UnavailableMidiPorts>(std::move(reason));
}

// An unset variable and an empty one both select rtmidi, and letter case is ignored. A wrong value
// is reported through the returned ports, not by failing here.
std::shared_ptr<MidiPorts> MidiPortsFromEnvironment(const SystemView& sys) {
  std::string backend = sys.Env("VELARION_MIDI_BACKEND").value_or("");
  for (char& c : backend) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (backend.empty() || backend == "rtmidi") return NewRtMidiPorts();
  if (backend == "loopback") {
    auto cables = ParseLoopbackCables(sys.Env("VELARION_MIDI_LOOPBACK").value_or(""));
    if (!cables.ok()) return NewUnavailableMidiPorts("VELARION_MIDI_LOOPBACK: " + cables.error());
    return NewLoopbackMidiPorts(std::move(*cables));
  }
  return NewUnavailableMidiPorts("VELARION_MIDI_BACKEND \"" + backend +
                                 "\" is not a MIDI backend (use rtmidi or loopback)");
}

}  // namespace velarion::desktop::system
