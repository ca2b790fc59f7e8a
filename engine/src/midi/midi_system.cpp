/*
 * Turns environment settings into a MIDI system. A wrong backend name or a malformed port list
 * does not make the choice itself fail. The caller still gets an object, which reports no service
 * and returns the explanation from each list or open call.
 */
#include "midi/midi_system.h"

#include <cstdlib>

#include "common/text.h"
#include "midi/loopback_midi.h"

namespace velarion::midi {
namespace {

class UnavailableMidiSystem final : public MidiSystem {
 public:
  explicit UnavailableMidiSystem(std::string reason) : reason_(std::move(reason)) {}
  std::string Name() const override { return "unavailable"; }
  bool ServiceAvailable() override { return false; }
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

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Unset stays distinct from set but empty, and a null pointer must not reach the string
  // constructor.
  if (!v) return std::nullopt;
  return std::string(v);
}

std::shared_ptr<MidiSystem> NewUnavailableMidiSystem(std::string reason) {
  return std::make_shared<UnavailableMidiSystem>(std::move(reason));
}

std::shared_ptr<MidiSystem> MidiSystemFromEnvironment(const EnvLookup& env) {
  // An empty lookup function and an unset variable both read as "", which selects the default
  // backend.
  auto get = [&](const char* name) { return env ? env(name).value_or("") : std::string(); };
  std::string backend = AsciiLower(get("VELARION_MIDI_BACKEND"));
  if (backend.empty() || backend == "rtmidi") return NewRtMidiSystem();
  if (backend == "loopback") {
    // An unset list parses to zero ports, so loopback without one is a working system that lists
    // nothing.
    auto ports = ParseLoopbackPorts(get("VELARION_MIDI_LOOPBACK"));
    if (!ports.ok()) return NewUnavailableMidiSystem(Wrapf(ports.error(), "VELARION_MIDI_LOOPBACK").text());
    return NewLoopbackMidiSystem(std::move(*ports));
  }
  return NewUnavailableMidiSystem(
      Errorf("VELARION_MIDI_BACKEND {} is not a MIDI backend (use rtmidi or loopback)", Quote(backend)).text());
}

}  // namespace velarion::midi
