#pragma once
// Setting up and checking the MIDI loopback between the engine and FL Studio's controller
// script: the engine and the application use the "Velarion (A)" end, the user picks the
// "Velarion (B)" end in FL Studio. Every check opens what it needs and closes it before it
// returns.

#include <chrono>
#include <string>

#include "midi/midi_system.h"
#include "midi/port_names.h"
#include "system/result.h"

namespace velarion::desktop::installer {

using midi::kLoopbackEndpoint;

struct MidiCheckTimes {
  std::chrono::milliseconds reply_wait{3000};  // for the controller script's answer
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds loopback_wait{2000};  // for a started loopback's ports
};

// The last listed port that is the loopback's A end (midi::IsLoopbackPortName, the match
// the engine uses too); "" when none (or no list).
std::string FindLoopbackPort(const velarion::Result<std::vector<std::string>>& names);

// True when ports can be made and used: the sequencer opens, or the loopback backend is on.
Result<bool> CheckMidiServices(midi::MidiSystem& ports);
// True at once when the A output exists. Otherwise starts `<self_exe> --midi-loopback`
// detached and waits for its ports (or its failure).
Result<bool> CreateMidiLoopback(midi::MidiSystem& ports, const std::string& self_exe, const MidiCheckTimes& times = {});
bool VerifyFlMidiPorts(midi::MidiSystem& ports);
// Sends the ping and waits for the script's answer; false when none came in time.
Result<bool> VerifyFlConnection(midi::MidiSystem& ports, const MidiCheckTimes& times = {});

// F0 7D {"type":"ping"} F7.
midi::Bytes PingFrame();
// An answer is a frame that starts F0 7D, ends F7, decodes as JSON and is not our ping
// echoed back.
bool IsScriptAnswer(const midi::Bytes& message);

}  // namespace velarion::desktop::installer
