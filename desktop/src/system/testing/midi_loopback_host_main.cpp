// The MIDI loopback host alone, as `velarion_app --midi-loopback` runs it.

#include "system/midi_loopback_host.h"

int main() { return velarion::desktop::system::RunMidiLoopbackHost(); }
