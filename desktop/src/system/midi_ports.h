#pragma once
// The MIDI ports the application checks for FL Studio's controller-script link. Every user
// opens what it needs and closes it before it returns; no port stays open between calls.
//
// Two kinds: the operating system's MIDI through RtMidi (ALSA's sequencer), and, under
// VELARION_MIDI_BACKEND=loopback, the engine's TCP loopback cables, so that the application
// and the engine see the same ports. Loopback wire: VELARION_MIDI_LOOPBACK lists entries
// "name=host:port" separated by ';'. Each name is one input and one output port carried by
// one TCP stream to the peer; each message travels as one line of hexadecimal digits
// (spaces allowed between byte pairs) ended by LF, in both directions.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "system/result.h"

namespace velarion::desktop::system {

class SystemView;

using MidiBytes = std::vector<uint8_t>;
// One incoming message, SysEx whole, on the port's input thread.
using MidiHandler = std::function<void(const MidiBytes& message)>;

class MidiOutput {
 public:
  virtual ~MidiOutput() = default;
  virtual Status Send(std::span<const uint8_t> message) = 0;
};

class MidiInput {
 public:
  // Once the destructor returns the handler is not running and never runs again.
  virtual ~MidiInput() = default;
};

class MidiPorts {
 public:
  virtual ~MidiPorts() = default;
  // Whether ports can be made and used at all (the sequencer opens, or loopback is chosen).
  virtual bool ServiceAvailable() = 0;
  // Port names in the system's order; a failure to list counts as no ports for callers.
  virtual Result<std::vector<std::string>> OutputNames() = 0;
  virtual Result<std::vector<std::string>> InputNames() = 0;
  // Opens the port of that name (the last one listed when several share it).
  virtual Result<std::unique_ptr<MidiOutput>> OpenOutput(const std::string& name) = 0;
  virtual Result<std::unique_ptr<MidiInput>> OpenInput(const std::string& name, MidiHandler handler) = 0;
};

struct LoopbackCable {
  std::string name;
  std::string host;
  int port = 0;
};

// Parses VELARION_MIDI_LOOPBACK (blank entries skipped).
Result<std::vector<LoopbackCable>> ParseLoopbackCables(std::string_view setting);

std::shared_ptr<MidiPorts> NewLoopbackMidiPorts(std::vector<LoopbackCable> cables);
std::shared_ptr<MidiPorts> NewRtMidiPorts();
// No ports; every list and open fails with `reason`.
std::shared_ptr<MidiPorts> NewUnavailableMidiPorts(std::string reason);
// Chooses from VELARION_MIDI_BACKEND ("rtmidi", the default, or "loopback") in the view.
std::shared_ptr<MidiPorts> MidiPortsFromEnvironment(const SystemView& sys);

// Line form of one message on the loopback wire, and back.
std::string MidiHexLine(std::span<const uint8_t> bytes);
Result<MidiBytes> ParseMidiHexLine(std::string_view line);

}  // namespace velarion::desktop::system
