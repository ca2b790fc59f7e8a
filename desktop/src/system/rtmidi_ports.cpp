// The operating system's MIDI ports through RtMidi's ALSA sequencer backend.

#include <alsa/asoundlib.h>
#include <rtmidi/RtMidi.h>

#include <mutex>

#include "system/midi_ports.h"

namespace velarion::desktop::system {
namespace {

// alsa-lib prints its own complaints (a missing /dev/snd/seq) on standard error; the
// callers report what matters in their own words.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

void SilenceAlsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsaErrors); });
}

constexpr const char* kNoSequencer = "ALSA MIDI sequencer not available";

// RtMidi reports a missing sequencer on standard error before it throws; asking first keeps
// the application's output clean.
bool SequencerOpens() {
  SilenceAlsa();
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return false;
  snd_seq_close(seq);
  return true;
}

template <typename Port>
Result<std::vector<std::string>> PortNames() {
  if (!SequencerOpens()) return Fail(kNoSequencer);
  try {
    Port port(RtMidi::LINUX_ALSA, "velarion");
    std::vector<std::string> names;
    unsigned int count = port.getPortCount();
    for (unsigned int i = 0; i < count; ++i) names.push_back(port.getPortName(i));
    return names;
  } catch (const RtMidiError& e) {
    return Fail(e.getMessage());
  }
}

// The index of the last port of that name, as the callers pick the last match.
template <typename Port>
Result<unsigned int> PortIndex(Port& port, const std::string& name) {
  unsigned int count = port.getPortCount();
  for (unsigned int i = count; i > 0; --i) {
    if (port.getPortName(i - 1) == name) return i - 1;
  }
  return Fail("no such port");
}

class RtOutput final : public MidiOutput {
 public:
  explicit RtOutput(std::unique_ptr<RtMidiOut> port) : port_(std::move(port)) {}
  ~RtOutput() override { port_->closePort(); }
  Status Send(std::span<const uint8_t> message) override {
    try {
      port_->sendMessage(message.data(), message.size());
      return Status::Ok();
    } catch (const RtMidiError& e) {
      return Fail(e.getMessage());
    }
  }

 private:
  std::unique_ptr<RtMidiOut> port_;
};

class RtInput final : public MidiInput {
 public:
  RtInput(std::unique_ptr<RtMidiIn> port, std::unique_ptr<MidiHandler> handler)
      : port_(std::move(port)), handler_(std::move(handler)) {}
  // Closing joins RtMidi's input thread, so the handler is done when this returns.
  ~RtInput() override {
    port_->closePort();
    port_.reset();
  }

  static void Callback(double, std::vector<unsigned char>* message, void* user) {
    if (!message || !user) return;
    try {
      (*static_cast<MidiHandler*>(user))(MidiBytes(message->begin(), message->end()));
    } catch (...) {
    }
  }

 private:
  std::unique_ptr<RtMidiIn> port_;
  std::unique_ptr<MidiHandler> handler_;
};

class RtMidiPorts final : public MidiPorts {
 public:
  bool ServiceAvailable() override { return SequencerOpens(); }
  Result<std::vector<std::string>> OutputNames() override { return PortNames<RtMidiOut>(); }
  Result<std::vector<std::string>> InputNames() override { return PortNames<RtMidiIn>(); }

  Result<std::unique_ptr<MidiOutput>> OpenOutput(const std::string& name) override {
    if (!SequencerOpens()) return Fail(kNoSequencer);
    try {
      auto port = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, "velarion");
      auto index = PortIndex(*port, name);
      if (!index.ok()) return Fail(index.error());
      port->openPort(*index, "velarion-out");
      return std::unique_ptr<MidiOutput>(new RtOutput(std::move(port)));
    } catch (const RtMidiError& e) {
      return Fail(e.getMessage());
    }
  }

  Result<std::unique_ptr<MidiInput>> OpenInput(const std::string& name, MidiHandler handler) override {
    if (!SequencerOpens()) return Fail(kNoSequencer);
    try {
      auto port = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, "velarion");
      auto index = PortIndex(*port, name);
      if (!index.ok()) return Fail(index.error());
      auto owned = std::make_unique<MidiHandler>(std::move(handler));
      port->setCallback(&RtInput::Callback, owned.get());
      port->ignoreTypes(false, true, true);  // SysEx must come through
      port->openPort(*index, "velarion-in");
      return std::unique_ptr<MidiInput>(new RtInput(std::move(port), std::move(owned)));
    } catch (const RtMidiError& e) {
      return Fail(e.getMessage());
    }
  }
};

}  // namespace

std::shared_ptr<MidiPorts> NewRtMidiPorts() { return std::make_shared<RtMidiPorts>(); }

}  // namespace velarion::desktop::system
