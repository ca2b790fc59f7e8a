#include "system/midi_loopback_host.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velarion::desktop::system {
namespace {

void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

int Failed(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  return 1;
}

// Channel and system messages, and SysEx; not the sequencer's own notices (port
// subscriptions, client start and exit) that also arrive on a port.
bool Forwardable(const snd_seq_event_t& ev) {
  return ev.type < SND_SEQ_EVENT_CLIENT_START || ev.type == SND_SEQ_EVENT_SYSEX;
}

}  // namespace

int RunMidiLoopbackHost() {
  snd_lib_error_set_handler(QuietAlsaErrors);
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return Failed(kNoSequencerText);
  snd_seq_set_client_name(seq, "Velarion");
  const unsigned caps =
      SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
  const unsigned type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;
  int a = snd_seq_create_simple_port(seq, "Velarion (A)", caps, type);
  int b = a < 0 ? a : snd_seq_create_simple_port(seq, "Velarion (B)", caps, type);
  if (a < 0 || b < 0) {
    std::fprintf(stderr, "Cannot create the loopback ports: %s\n", snd_strerror(a < 0 ? a : b));
    snd_seq_close(seq);
    return 1;
  }
  // Started by hand, the terminal learns what it has and how to end it; started by the
  // application, this goes to /dev/null.
  std::printf(
      "Velarion MIDI loopback: created the ports \"Velarion (A)\" and \"Velarion (B)\" (ALSA client %d).\n"
      "They last while this program runs: Ctrl-C stops it and removes them.\n",
      snd_seq_client_id(seq));
  std::fflush(stdout);
  // Ready: the application that started us sees its end of our standard error close. A
  // terminal keeps it, for the reason we stop.
  if (!::isatty(2)) {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, 2);
      ::close(null_fd);
    }
  }
  for (;;) {
    snd_seq_event_t* ev = nullptr;
    int rc = snd_seq_event_input(seq, &ev);
    if (rc == -EINTR || rc == -ENOSPC || rc == -EAGAIN) continue;  // ENOSPC: an overrun, drop and go on
    if (rc < 0 || !ev) break;
    if (!Forwardable(*ev)) continue;
    int from = ev->dest.port;
    if (from != a && from != b) continue;
    snd_seq_ev_set_source(ev, from == a ? b : a);
    snd_seq_ev_set_subs(ev);
    snd_seq_ev_set_direct(ev);
    snd_seq_event_output_direct(seq, ev);
  }
  snd_seq_close(seq);
  std::fprintf(stderr, "Velarion MIDI loopback: the sequencer stopped delivering; the ports are gone.\n");
  return 1;
}

}  // namespace velarion::desktop::system
