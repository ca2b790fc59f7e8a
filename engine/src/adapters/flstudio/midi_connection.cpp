/*
 * Finds the loopback pair by name prefix, opens both ports and passes messages between them and
 * one callback. Open and Close run one at a time under the lifecycle lock, while a second lock
 * guards the fields and is held only briefly. Port lookup, sending, callbacks and port destruction
 * all happen outside that second lock, because the input thread needs it for each delivery. A
 * failed Open leaves the connection closed, and a later Open starts again from the port lists.
 */
#include "adapters/flstudio/midi_connection.h"

#include "common/text.h"

namespace velarion::adapters::flstudio {
namespace {

// The ports are made on this machine by the desktop application, before each engine start
// with FL Studio chosen or as a program of its own; the user reads this under every tool
// call while they are missing.
constexpr const char* kMissingPortHint =
    "Velarion makes these ports each time it starts its engine with FL Studio chosen: restart "
    "Velarion, or run velarion_app --midi-loopback (it needs the ALSA sequencer, snd-seq)";

// An index of -1 means no match. The index is only logged; ports are opened by name.
struct Found {
  int index = -1;
  std::string name;
};

Found FindPort(const std::vector<std::string>& names, const std::string& prefix) {
  auto i = midi::FindLoopbackPort(names, midi::Pick::kFirst, prefix);
  if (!i) return {};
  return {static_cast<int>(*i), names[*i]};
}

}  // namespace

MidiConnection::MidiConnection(std::shared_ptr<MidiSystem> system, std::string prefix,
                               std::shared_ptr<log::Logger> logger)
    : system_(std::move(system)),
      prefix_(std::move(prefix)),
      logger_(logger ? std::move(logger) : log::Component("flstudio.midi")) {}

// The input port's handler points at this object and uses its lock and callback, so the ports must
// go before the members are destroyed.
MidiConnection::~MidiConnection() { (void)Close(); }

std::shared_ptr<Connection> NewMidiConnection(std::shared_ptr<MidiSystem> system, std::shared_ptr<log::Logger> logger) {
  return std::make_shared<MidiConnection>(std::move(system), kPortPrefix, std::move(logger));
}

void MidiConnection::ReleasePorts() {
  std::unique_ptr<MidiInputPort> in;
  std::shared_ptr<MidiOutputPort> out;
  {
    std::lock_guard lock(mu_);
    open_ = false;
    in = std::move(in_);
    out = std::move(out_);
  }
  // The fields are already cleared, so a callback still running while this waits sees a closed
  // connection and its SendSysEx is refused.
  in.reset();
  out.reset();
}

Status MidiConnection::Open(const ContextPtr& ctx) {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    std::lock_guard lock(mu_);
    // An open connection whose output is dead does not count as open.
    if (open_ && out_ && out_->Alive()) return Status::Ok();
  }
  // Open but its far end is gone (a loopback peer that went away): start over.
  ReleasePorts();

  auto outs = system_->OutputNames();
  if (!outs.ok()) return Wrapf(outs.error(), "list MIDI output ports");
  Found out_port = FindPort(*outs, prefix_);
  if (out_port.index < 0) {
    return Errorf("MIDI output port {} not found. {}", Quote(prefix_), kMissingPortHint);
  }
  logger_->Info("found MIDI output port", {{"name", out_port.name}, {"index", out_port.index}});

  auto ins = system_->InputNames();
  if (!ins.ok()) return Wrapf(ins.error(), "list MIDI input ports");
  Found in_port = FindPort(*ins, prefix_);
  if (in_port.index < 0) {
    return Errorf("MIDI input port {} not found. {}", Quote(prefix_), kMissingPortHint);
  }
  logger_->Info("found MIDI input port", {{"name", in_port.name}, {"index", in_port.index}});

  auto out = system_->OpenOutput(ctx, out_port.name);
  if (!out.ok()) return out.error();
  // Messages may arrive before the fields below are set; OnInput needs only the callback, so they
  // are still delivered.
  auto in = system_->OpenInput(ctx, in_port.name, [this](Bytes message) { OnInput(std::move(message)); });
  if (!in.ok()) return in.error();  // the output closes as `out` goes

  {
    // Ports and flag change together, so no other thread sees an open connection without its
    // output.
    std::lock_guard lock(mu_);
    out_ = std::shared_ptr<MidiOutputPort>(std::move(*out));
    in_ = std::move(*in);
    open_ = true;
  }
  logger_->Info("MIDI connection open", {{"output", out_port.name}, {"input", in_port.name}});
  return Status::Ok();
}

Status MidiConnection::Close() {
  std::lock_guard lifecycle(lifecycle_mu_);
  bool was_open;
  {
    std::lock_guard lock(mu_);
    was_open = open_;
  }
  ReleasePorts();
  if (was_open) logger_->Info("MIDI connection closed");
  return Status::Ok();
}

// Can turn false without a Close, when the output's far end goes away; the flag itself stays set
// until the next Open or Close.
bool MidiConnection::IsOpen() {
  std::lock_guard lock(mu_);
  return open_ && out_ && out_->Alive();
}

Status MidiConnection::SendSysEx(const ContextPtr& ctx, std::span<const uint8_t> message) {
  std::shared_ptr<MidiOutputPort> out;
  {
    std::lock_guard lock(mu_);
    if (!open_ || !out_) return Error("MIDI connection not open");
    // The copy keeps the port alive if Close runs during the send, and lets a slow write proceed
    // without holding up the input thread.
    out = out_;
  }
  if (message.empty()) return Error("empty SysEx message");
  return out->SendSysEx(ctx, message);
}

// Can be set before Open and survives Close. A delivery that has already copied the old callback
// still finishes with it.
void MidiConnection::SetCallback(SysExHandler callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

void MidiConnection::OnInput(Bytes message) {
  if (message.empty()) return;
  // A message of exactly 4096 bytes passes; 4097 is dropped.
  if (message.size() > kSysExBufferSize) {
    logger_->Warn("SysEx message larger than the input buffer dropped",
                  {{"bytes", message.size()}, {"limit", kSysExBufferSize}});
    return;
  }
  SysExHandler callback;
  {
    std::lock_guard lock(mu_);
    // Called after the lock is released, so the callback may itself use IsOpen or SendSysEx, which
    // take the same lock.
    callback = callback_;
  }
  if (callback) callback(std::move(message));
}

}  // namespace velarion::adapters::flstudio
