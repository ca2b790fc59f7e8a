#include <cstring>

#include "app/app.h"
#include "system/midi_loopback_host.h"

int main(int argc, char** argv) {
  // The MIDI loopback runs as a detached copy of this program, before any toolkit starts.
  if (argc >= 2 && std::strcmp(argv[1], "--midi-loopback") == 0) {
    return velarion::desktop::system::RunMidiLoopbackHost();
  }
  return velarion::desktop::Run(argc, argv);
}
