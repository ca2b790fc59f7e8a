/*
 * Finds the loopback's ports by name, starts the loopback process when they are absent, and tests
 * the path to the controller script with a ping. CreateMidiLoopback watches the child's standard
 * error for readiness or failure, but can return true without the ports being visible, so
 * VerifyFlMidiPorts or VerifyFlConnection should follow it. In VerifyFlConnection the input
 * handler and the waiting loop share a flag under a mutex, and IsScriptAnswer decides which
 * messages may set it.
 */
#include "installer/midi_checks.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "installer/sysex.h"
#include "process/detached.h"
#include "system/midi_loopback_host.h"

namespace velarion::desktop::installer {
namespace {

using Clock = std::chrono::steady_clock;
// Checked before a chunk is appended, so the text can pass it by less than one 1024-byte read.
// Later output is still read and dropped, which keeps the child from blocking on a full pipe.
constexpr size_t kMaxLoopbackMessage = 64 * 1024;

std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

std::string FindLoopbackPort(const velarion::Result<std::vector<std::string>>& names) {
  if (!names.ok()) return "";
  auto i = midi::FindLoopbackPort(*names, midi::Pick::kLast);
  return i ? (*names)[*i] : "";
}

midi::Bytes PingFrame() { return EncodeSysEx(nlohmann::json{{"type", "ping"}}); }

bool IsScriptAnswer(const midi::Bytes& message) {
  // Four bytes are the least that can hold F0 7D, one byte of payload and F7. The frame is checked
  // here because DecodeSysEx also accepts bare JSON.
  if (message.size() < 4 || message[0] != 0xF0 || message[1] != 0x7D || message.back() != 0xF7) return false;
  auto decoded = DecodeSysEx(message);
  return decoded && *decoded != nlohmann::json{{"type", "ping"}};
}

Result<bool> CheckMidiServices(midi::MidiSystem& ports) { return ports.ServiceAvailable(); }

bool VerifyFlMidiPorts(midi::MidiSystem& ports) {
  return !FindLoopbackPort(ports.OutputNames()).empty() && !FindLoopbackPort(ports.InputNames()).empty();
}

Result<bool> CreateMidiLoopback(midi::MidiSystem& ports, const std::string& self_exe, const MidiCheckTimes& times) {
  if (!FindLoopbackPort(ports.OutputNames()).empty()) return true;
  if (!ports.ServiceAvailable()) return Fail(system::kNoSequencerText);
  auto launched = system::LaunchDetached({self_exe, "--midi-loopback"}, true);
  if (!launched.ok()) return Fail("Failed to create loopback: " + launched.error());
  int fd = launched->stderr_fd;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string err;
  bool closed = false;
  auto deadline = Clock::now() + times.loopback_wait;
  for (;;) {
    if (!closed) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(times.poll.count()));
      char buf[1024];
      // Drains what has arrived. The descriptor is non-blocking, so read returns -1 once the pipe
      // is empty and the loop ends with closed still false; 0 means the other end was closed.
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          if (err.size() < kMaxLoopbackMessage) err.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) closed = true;
        break;
      }
    } else {
      // After the end of the stream poll would return at once, so sleeping keeps this from
      // becoming a busy loop.
      std::this_thread::sleep_for(times.poll);
    }
    // Its standard error closes when it is ready, or when it ends.
    if (closed && !system::ProcessRunning(launched->pid)) {
      ::close(fd);
      std::string text = TrimEnd(err);
      return Fail("Failed to create MIDI loopback: " + (text.empty() ? std::string("the loopback ended") : text));
    }
    if (closed && !FindLoopbackPort(ports.OutputNames()).empty()) break;
    if (Clock::now() >= deadline) break;
  }
  ::close(fd);
  // Still starting, or its ports are not visible to this backend: the caller verifies next.
  return true;
}

Result<bool> VerifyFlConnection(midi::MidiSystem& ports, const MidiCheckTimes& times) {
  std::string out_name = FindLoopbackPort(ports.OutputNames());
  if (out_name.empty()) return Fail(std::string(kLoopbackEndpoint) + " output port not found");
  std::string in_name = FindLoopbackPort(ports.InputNames());
  if (in_name.empty()) return Fail(std::string(kLoopbackEndpoint) + " input port not found");
  auto ctx = velarion::Context::Background();
  auto out = ports.OpenOutput(ctx, out_name);
  if (!out.ok()) return Fail("Failed to open output port: " + out.error().text());
  struct Flag {
    std::mutex mu;
    bool answered = false;
  };
  // Shared with the handler, which holds its own reference and may run on another thread.
  auto flag = std::make_shared<Flag>();
  // Opened before the ping goes out, so that a quick answer is not missed.
  auto in = ports.OpenInput(ctx, in_name, [flag](midi::Bytes message) {
    if (!IsScriptAnswer(message)) return;
    std::lock_guard lock(flag->mu);
    flag->answered = true;
  });
  if (!in.ok()) return Fail("Failed to open input port: " + in.error().text());
  midi::Bytes ping = PingFrame();
  if (velarion::Status st = (*out)->SendSysEx(ctx, ping); !st.ok()) return Fail("Failed to send SysEx: " + st.text());
  auto sent = Clock::now();
  bool answered = false;
  for (;;) {
    {
      std::lock_guard lock(flag->mu);
      answered = flag->answered;
    }
    // The flag is read before the time is checked, so an answer seen in the last round still
    // counts.
    if (answered || Clock::now() - sent >= times.reply_wait) break;
    std::this_thread::sleep_for(times.poll);
  }
  (*in).reset();  // the input first, so the handler is done before anything else closes
  (*out).reset();
  return answered;
}

}  // namespace velarion::desktop::installer
