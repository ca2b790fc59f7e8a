#pragma once
// Setting up and checking the MIDI loopback between the engine and FL Studio's controller
// script: the engine and the application use the "Velarion (A)" end, the user picks the
// "Velarion (B)" end in FL Studio. Every check opens what it needs and closes it before it
// returns.

#include <chrono>
#include <string>

#include "system/midi_ports.h"
#include "system/result.h"

namespace velarion::desktop::installer {

inline constexpr const char* kLoopbackEndpoint = "Velarion (A)";

struct MidiCheckTimes {
  std::chrono::milliseconds reply_wait{3000};  // for the controller script's answer
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds loopback_wait{2000};  // for a started loopback's ports
};

// The last listed port whose name contains "Velarion (A)"; "" when none (or no list).
std::string FindLoopbackPort(const Result<std::vector<std::string>>& names);

// True when ports can be made and used: the sequencer opens, or the loopback backend is on.
Result<bool> CheckMidiServices(system::MidiPorts& ports);
// True at once when the A output exists. Otherwise starts `<self_exe> --midi-loopback`
// detached and waits for its ports (or its failure).
Result<bool> CreateMidiLoopback(system::MidiPorts& ports, const std::string& self_exe,
                                const MidiCheckTimes& times = {});
bool VerifyFlMidiPorts(system::MidiPorts& ports);
// Sends the ping and waits for the script's answer; false when none came in time.
Result<bool> VerifyFlConnection(system::MidiPorts& ports, const MidiCheckTimes& times = {});

// F0 7D {"type":"ping"} F7.
system::MidiBytes PingFrame();
// An answer is a frame that starts F0 7D, ends F7, decodes as JSON and is not our ping
// echoed back.
bool IsScriptAnswer(const system::MidiBytes& message);

}  // namespace velarion::desktop::installer
