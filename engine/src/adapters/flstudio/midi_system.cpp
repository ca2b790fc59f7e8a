/*
 * Chooses the MIDI backend from environment variables. A bad setting still yields a system object,
 * one that answers each listing or opening with the reason, so the error surfaces when a
 * connection is opened and not at selection.
 */
#include "adapters/flstudio/midi_system.h"

#include <cstdlib>

#include "adapters/flstudio/loopback_midi.h"
#include "common/text.h"

namespace velarion::adapters::flstudio {
namespace {

class UnavailableMidiSystem final : public MidiSystem {
 public:
  explicit UnavailableMidiSystem(std::string reason) : reason_(std::move(reason)) {}
  std::string Name() const override { return "unavailable"; }
  Result<std::vector<std::string>> OutputNames() override { return Error(reason_); }
  Result<std::vector<std::string>> InputNames() override { return Error(reason_); }
  Result<std::unique_ptr<MidiOutputPort>> OpenOutput(const ContextPtr&, const std::string&) override {
    return Error(reason_);
  }
  Result<std::unique_ptr<MidiInputPort>> OpenInput(const ContextPtr&, const std::string&, SysExHandler) override {
    return Error(reason_);
  }

 private:
  std::string reason_;
};

// An unset variable reads as empty, since a string cannot be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::shared_ptr<MidiSystem> NewUnavailableMidiSystem(std::string reason) {
  return std::make_shared<UnavailableMidiSystem>(std::move(reason));
}

std::shared_ptr<MidiSystem> MidiSystemFromEnvironment() {
  std::string backend = AsciiLower(Env("VELARION_MIDI_BACKEND"));
  // Lower-casing makes "RtMidi" match too; unset or empty means RtMidi.
  if (backend.empty() || backend == "rtmidi") return NewRtMidiSystem();
  if (backend == "loopback") {
    // The parsed ports own their strings, so the temporary setting may go. An empty setting is
    // accepted and lists no ports.
    auto ports = ParseLoopbackPorts(Env("VELARION_MIDI_LOOPBACK"));
    if (!ports.ok()) return NewUnavailableMidiSystem(Wrapf(ports.error(), "VELARION_MIDI_LOOPBACK").text());
    return NewLoopbackMidiSystem(std::move(*ports));
  }
  return NewUnavailableMidiSystem(
      Errorf("VELARION_MIDI_BACKEND {} is not a MIDI backend (use rtmidi or loopback)", Quote(backend)).text());
}

}  // namespace velarion::adapters::flstudio
