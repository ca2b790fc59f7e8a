/*
 * Checks which system the environment selects and how the RtMidi system behaves when a port or the
 * whole sequencer is absent. The selection test passes its own lookup function, so the real
 * environment plays no part. The RtMidi tests run on whatever machine they find, so they assert
 * only what holds there or skip.
 */
#include "midi/midi_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

namespace velarion::midi {
namespace {

// Both read and write access are required; a device node this user cannot open counts as no
// sequencer.
bool HasSequencer() { return ::access("/dev/snd/seq", R_OK | W_OK) == 0; }

TEST(MidiSystemChoice, EnvironmentSelectsTheBackend) {
  struct Row {
    std::map<std::string, std::string> env;
    std::string system;
    std::string names_or_error;
  };
  // The last field is the first port name or the error text: "" means an empty list and "-" is
  // never compared. Ports are only listed here, not opened, so nothing has to listen on port 1.
  const Row rows[] = {
      {{{"VELARION_MIDI_BACKEND", "loopback"}, {"VELARION_MIDI_LOOPBACK", "Velarion (A)=127.0.0.1:1"}},
       "loopback",
       "Velarion (A)"},
      {{{"VELARION_MIDI_BACKEND", "LOOPBACK"}}, "loopback", ""},
      {{{"VELARION_MIDI_BACKEND", "loopback"}, {"VELARION_MIDI_LOOPBACK", "junk"}},
       "unavailable",
       "VELARION_MIDI_LOOPBACK: loopback MIDI port \"junk\": no \"=\" (want name=host:port)"},
      {{{"VELARION_MIDI_BACKEND", "winmm"}},
       "unavailable",
       "VELARION_MIDI_BACKEND \"winmm\" is not a MIDI backend (use rtmidi or loopback)"},
      {{}, "rtmidi", "-"},
      {{{"VELARION_MIDI_BACKEND", "RtMidi"}}, "rtmidi", "-"},
  };
  for (const auto& r : rows) {
    auto system = MidiSystemFromEnvironment([&](const std::string& name) -> std::optional<std::string> {
      auto it = r.env.find(name);
      if (it == r.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(system->Name(), r.system);
    if (r.system == "rtmidi") continue;  // what it lists depends on the machine
    EXPECT_EQ(system->ServiceAvailable(), r.system == "loopback");
    auto names = system->OutputNames();
    std::string text = names.ok() ? (names->empty() ? "" : (*names)[0]) : names.error().text();
    EXPECT_EQ(text, r.names_or_error);
  }
}

// Without a sound server RtMidi hands out clients that are not there; asking for a port
// must come back as an error, never a crash.
TEST(RtMidiSystem, UnknownPortIsAnErrorNotACrash) {
  auto system = NewRtMidiSystem();
  EXPECT_EQ(system->Name(), "rtmidi");
  auto out = system->OpenOutput(Context::Background(), "Velarion (A) that is not there");
  ASSERT_FALSE(out.ok());
  // Only the prefix is fixed, since the reason after it depends on the machine.
  EXPECT_EQ(out.error().text().rfind("open MIDI output \"Velarion (A) that is not there\": ", 0), 0u)
      << out.error().text();
  auto in = system->OpenInput(Context::Background(), "Velarion (A) that is not there", [](Bytes) {});
  ASSERT_FALSE(in.ok());
}

TEST(RtMidiSystem, WithoutASequencerTheServiceIsUnavailable) {
  if (HasSequencer()) GTEST_SKIP() << "this machine has an ALSA sequencer";
  auto system = NewRtMidiSystem();
  EXPECT_FALSE(system->ServiceAvailable());
  auto names = system->OutputNames();
  // Either an error or an empty list is acceptable; the error's wording is checked only when there
  // is one.
  EXPECT_TRUE(!names.ok() || names->empty());
  if (!names.ok()) {
    EXPECT_NE(names.error().text().find("alsa: ALSA MIDI sequencer not available"), std::string::npos)
        << names.error().text();
  }
}

}  // namespace
}  // namespace velarion::midi
