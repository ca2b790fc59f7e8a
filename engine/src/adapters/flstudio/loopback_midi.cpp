/*
 * Carries MIDI messages over TCP as lines of hex digits, one message per line, behind the same
 * port interface as real MIDI. The system maps each configured name to a Cable, and the input and
 * the output port of that name share its single stream. Output turns bytes into a line and writes
 * it; a reader thread per cable parses incoming lines and hands them to the attached handler
 * through a delivery gate. The ports own the cable and the system holds it only weakly, so the
 * stream closes when the last port goes. A cable whose peer has gone stays dead, and the next open
 * dials a new one.
 */
#include "adapters/flstudio/loopback_midi.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "adapters/flstudio/link_stream.h"
#include "common/text.h"

namespace velarion::adapters::flstudio {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns 0 to 15, or -1 for anything that is not a hex digit, which callers must test before
// shifting the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the reader thread and the ports share. It outlives the cable object while the
// reader thread still runs.
struct CableState {
  std::string name;
  std::unique_ptr<LinkStream> stream;
  std::shared_ptr<log::Logger> logger;
  // Longest accepted line in characters. A message takes two per byte, more if the peer puts
  // spaces between them.
  size_t max_line = 0;
  // Set once by the reader thread when the stream ends and never cleared; Alive and Send read it
  // without a lock.
  std::atomic<bool> dead{false};

  std::mutex mu;  // guards handler and gate
  SysExHandler handler;
  std::shared_ptr<DeliveryGate> gate;

  void ReadLoop() {
    for (;;) {
      // No context can cancel this wait; Shutdown in the Cable destructor is what ends it.
      // Reaching the 24-hour limit only starts another wait.
      auto line = stream->ReadLine(nullptr, std::chrono::hours(24), max_line);
      if (!line.ok()) {
        if (line.error().kind() == Error::Kind::kDeadline) continue;
        if (line.error().kind() == Error::Kind::kClosed) break;
        logger->Warn("loopback MIDI line dropped", {{"port", name}, {"error", line.error()}});
        // The stream is still usable after an overlong line: ReadLine skips the rest of it, so the
        // next pass begins on a fresh line.
        continue;
      }
      // A blank line would parse as zero bytes and reach the handler as an empty message.
      if (Trim(*line).empty()) continue;
      auto bytes = ParseHexLine(*line);
      if (!bytes.ok()) {
        logger->Warn("loopback MIDI line dropped", {{"port", name}, {"error", bytes.error()}});
        continue;
      }
      // Both are copied under the lock and used after it is released, so a long handler call does
      // not block Attach or Detach. With no input port attached the message is dropped.
      SysExHandler h;
      std::shared_ptr<DeliveryGate> g;
      {
        std::lock_guard lock(mu);
        h = handler;
        g = gate;
      }
      if (h && g) g->Run([&] { h(std::move(*bytes)); });
    }
    dead = true;
  }
};

// One TCP stream to the peer, shared by the input and the output port of one name.
class Cable {
 public:
  static Result<std::shared_ptr<Cable>> Dial(const ContextPtr& ctx, const LoopbackPort& port,
                                             const LoopbackOptions& options, std::shared_ptr<log::Logger> logger) {
    auto stream = LinkStream::Dial(ctx, port.host, port.port, options.dial_timeout);
    if (!stream.ok()) return Wrapf(stream.error(), "connect to loopback peer");
    auto state = std::make_shared<CableState>();
    state->name = port.name;
    state->stream = std::move(*stream);
    state->logger = std::move(logger);
    state->max_line = options.max_line;
    return std::shared_ptr<Cable>(new Cable(std::move(state), options.write_timeout));
  }

  // Shutdown has to come before the join: the reader is normally blocked in ReadLine and would
  // otherwise keep the destructor waiting.
  ~Cable() {
    state_->stream->Shutdown();
    // The last reference can go from inside a handler call on the reader thread itself;
    // the thread then finishes on its own, holding the shared state.
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }

  bool Alive() const { return !state_->dead; }

  Status Send(const ContextPtr& ctx, std::span<const uint8_t> bytes) {
    // The stream allows one writer at a time, and holding the lock for the whole line keeps two
    // messages from mixing.
    std::lock_guard lock(write_mu_);
    if (state_->dead) return Errorf("loopback peer at {} closed the cable", state_->stream->address());
    if (Status st = state_->stream->WriteAll(ctx, HexLine(bytes) + "\n", write_timeout_); !st.ok()) {
      return Wrapf(st.error(), "write to loopback peer at {}", state_->stream->address());
    }
    return Status::Ok();
  }

  // Takes one handler at a time; a second input on the same name fails until Detach has cleared
  // the first. Each attachment gets a new gate because Detach closes the old one.
  Status Attach(SysExHandler handler) {
    std::lock_guard lock(state_->mu);
    if (state_->handler) return Errorf("MIDI input port {} is already open", Quote(state_->name));
    state_->handler = std::move(handler);
    state_->gate = std::make_shared<DeliveryGate>();
    return Status::Ok();
  }

  // Clearing the handler is not enough, since the reader may already hold its own copies of
  // handler and gate. Closing the gate settles that delivery, and the wait happens outside the
  // lock.
  void Detach() {
    std::shared_ptr<DeliveryGate> gate;
    {
      std::lock_guard lock(state_->mu);
      state_->handler = nullptr;
      gate = std::move(state_->gate);
    }
    if (gate) gate->CloseAndWait();
  }

 private:
  Cable(std::shared_ptr<CableState> state, Clock::duration write_timeout)
      : state_(std::move(state)), write_timeout_(write_timeout) {
    // The thread captures its own reference to the state, so the stream and logger stay valid if
    // the destructor has to detach it.
    reader_ = std::thread([state = state_] { state->ReadLoop(); });
  }

  std::shared_ptr<CableState> state_;
  Clock::duration write_timeout_;
  std::mutex write_mu_;
  std::thread reader_;
};

class LoopbackOutput final : public MidiOutputPort {
 public:
  explicit LoopbackOutput(std::shared_ptr<Cable> cable) : cable_(std::move(cable)) {}
  Status SendSysEx(const ContextPtr& ctx, std::span<const uint8_t> message) override {
    return cable_->Send(ctx, message);
  }
  bool Alive() const override { return cable_->Alive(); }

 private:
  std::shared_ptr<Cable> cable_;
};

class LoopbackInput final : public MidiInputPort {
 public:
  explicit LoopbackInput(std::shared_ptr<Cable> cable) : cable_(std::move(cable)) {}
  // The output port may keep the cable and its reader running after this port is gone, so the
  // handler must be removed here and not left to the cable's destructor.
  ~LoopbackInput() override { cable_->Detach(); }

 private:
  std::shared_ptr<Cable> cable_;
};

class LoopbackMidiSystem final : public MidiSystem {
 public:
  LoopbackMidiSystem(std::vector<LoopbackPort> ports, LoopbackOptions options, std::shared_ptr<log::Logger> logger)
      : ports_(std::move(ports)),
        options_(options),
        logger_(logger ? std::move(logger) : log::Component("flstudio.midi")) {}

  std::string Name() const override { return "loopback"; }
  Result<std::vector<std::string>> OutputNames() override { return Names(); }
  Result<std::vector<std::string>> InputNames() override { return Names(); }

  Result<std::unique_ptr<MidiOutputPort>> OpenOutput(const ContextPtr& ctx, const std::string& name) override {
    auto cable = CableFor(ctx, name);
    if (!cable.ok()) return Wrapf(cable.error(), "open MIDI output {}", Quote(name));
    return std::unique_ptr<MidiOutputPort>(new LoopbackOutput(std::move(*cable)));
  }

  Result<std::unique_ptr<MidiInputPort>> OpenInput(const ContextPtr& ctx, const std::string& name,
                                                   SysExHandler handler) override {
    auto cable = CableFor(ctx, name);
    if (!cable.ok()) return Wrapf(cable.error(), "open MIDI input {}", Quote(name));
    if (Status st = (*cable)->Attach(std::move(handler)); !st.ok()) return st.error();
    return std::unique_ptr<MidiInputPort>(new LoopbackInput(std::move(*cable)));
  }

 private:
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& p : ports_) names.push_back(p.name);
    return names;
  }

  // Names must match exactly, and the first of two equal names wins. The lock is held while
  // dialing, so an input and an output opened at the same moment end up on one stream instead of
  // two.
  Result<std::shared_ptr<Cable>> CableFor(const ContextPtr& ctx, const std::string& name) {
    const LoopbackPort* port = nullptr;
    for (const auto& p : ports_) {
      if (p.name == name) {
        port = &p;
        break;
      }
    }
    if (!port) return Error("no such port", Error::Kind::kNotFound);
    std::lock_guard lock(mu_);
    // An expired or dead cable falls through to a new dial. Ports still holding the dead one keep
    // it and go on reporting not alive.
    if (auto existing = cables_[name].lock(); existing && existing->Alive()) return existing;
    auto cable = Cable::Dial(ctx, *port, options_, logger_);
    if (!cable.ok()) return cable.error();
    cables_[name] = *cable;
    return *cable;
  }

  const std::vector<LoopbackPort> ports_;
  const LoopbackOptions options_;
  const std::shared_ptr<log::Logger> logger_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Cable>> cables_;
};

}  // namespace

std::string HexLine(std::span<const uint8_t> bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0x7D gives 7 and 13, written as "7D".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<Bytes> ParseHexLine(std::string_view line) {
  Bytes out;
  // Holds the first digit of a pair, or -1 between bytes. For "7d" it becomes 7, then 7 << 4 | 13
  // gives 125 and it returns to -1. Blanks are accepted only while it is -1, so "F0 7D" parses and
  // "F 07D" does not.
  int high = -1;
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      if (high >= 0) return Error("hex byte split by a space");
      continue;
    }
    int v = HexValue(c);
    if (v < 0) return Errorf("line is not hexadecimal (byte 0x{:02x})", static_cast<unsigned char>(c));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return Error("odd number of hex digits");
  return out;
}

// Reads entries separated by semicolons. Empty entries are skipped, so a trailing semicolon is
// harmless and an empty setting gives an empty list, but one malformed entry fails the whole
// setting.
Result<std::vector<LoopbackPort>> ParseLoopbackPorts(std::string_view setting) {
  std::vector<LoopbackPort> ports;
  while (!setting.empty()) {
    size_t semi = setting.find(';');
    std::string_view entry = Trim(setting.substr(0, semi));
    setting = semi == std::string_view::npos ? std::string_view() : setting.substr(semi + 1);
    if (entry.empty()) continue;
    auto bad = [&](const char* why) {
      return Errorf("loopback MIDI port {}: {} (want name=host:port)", Quote(entry), why);
    };
    size_t eq = entry.rfind('=');
    if (eq == std::string_view::npos) return bad("no \"=\"");
    if (eq == 0) return bad("no name");
    LoopbackPort p;
    p.name = std::string(Trim(entry.substr(0, eq)));
    std::string_view addr = Trim(entry.substr(eq + 1));
    // The last colon separates the port, which lets IPv6 hosts through: "[::1]:9000" and
    // "::1:9000" both give host "::1" and port 9000.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return bad("no host:port");
    std::string_view host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string_view port_text = addr.substr(colon + 1);
    int port = 0;
    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
    // range check.
    if (port_text.empty() || port_text.size() > 5) return bad("bad port");
    for (char c : port_text) {
      if (c < '0' || c > '9') return bad("bad port");
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535 || host.empty()) return bad("bad port");
    p.host = std::string(host);
    p.port = port;
    ports.push_back(std::move(p));
  }
  return ports;
}

std::shared_ptr<MidiSystem> NewLoopbackMidiSystem(std::vector<LoopbackPort> ports, LoopbackOptions options,
                                                  std::shared_ptr<log::Logger> logger) {
  return std::make_shared<LoopbackMidiSystem>(std::move(ports), options, std::move(logger));
}

}  // namespace velarion::adapters::flstudio
