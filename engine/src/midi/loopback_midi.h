#pragma once
// A MIDI system made of virtual cables to a peer process over TCP, standing in for a
// loopback MIDI driver where the machine has none (containers, CI) and letting a test be
// the far end of the cable. The engine and the desktop application both use it under
// VELARION_MIDI_BACKEND=loopback, so they see the same ports.
//
// Each configured port name gives one input port and one output port of that name, both
// carried by one TCP stream to the peer: what is sent out of the port travels to the peer,
// and what the peer sends comes in on the port. On the stream every message is one line
// of hexadecimal digits (spaces allowed between bytes) ended by LF, one line per completed
// message in each direction, so a SysEx message always travels whole.
//
// Setting: VELARION_MIDI_LOOPBACK="Velarion (A)=127.0.0.1:40123;Other=[::1]:5000".

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "midi/midi_system.h"

namespace velarion::midi {

struct LoopbackPort {
  std::string name;
  std::string host;
  int port = 0;
};

// Parses the setting: entries "name=host:port" separated by ";" (blank entries skipped).
Result<std::vector<LoopbackPort>> ParseLoopbackPorts(std::string_view setting);

struct LoopbackOptions {
  Clock::duration dial_timeout = std::chrono::seconds(5);
  Clock::duration write_timeout = std::chrono::seconds(5);
  // Longest accepted line; a SysEx input buffer holds 4096 bytes, so real traffic is far
  // below this and anything longer is refused whole.
  size_t max_line = 64 * 1024;
};

std::shared_ptr<MidiSystem> NewLoopbackMidiSystem(std::vector<LoopbackPort> ports, LoopbackOptions options = {},
                                                  std::shared_ptr<log::Logger> logger = nullptr);

// The line form of one message: upper-case hex digits, no spaces.
std::string HexLine(std::span<const uint8_t> bytes);
// Reads a line of hex digits; spaces and tabs between digit pairs are ignored.
Result<Bytes> ParseHexLine(std::string_view line);

}  // namespace velarion::midi
