#pragma once
// The MIDI loopback that FL Studio's controller-script link needs: an ALSA sequencer client
// "Velarion" with two ports, "Velarion (A)" and "Velarion (B)", each forwarding every event
// it receives out of the other (SysEx whole). The application runs it as a process of its
// own (`velarion_app --midi-loopback`), started detached so the ports outlive the
// application, as a loopback driver's would.
//
// Start-up protocol with the starter: a failure is written on standard error and the
// process exits 1; once both ports exist, standard output names them and how to stop the
// host, and standard error is closed (pointed at /dev/null), which the starter reads as
// "ready". Run by hand on a terminal, standard error stays the terminal's.

namespace velarion::desktop::system {

// Runs the loopback until the process is signalled; returns only on failure, with the exit
// status to use.
int RunMidiLoopbackHost();

// The text a machine without a usable ALSA sequencer gets.
inline constexpr const char* kNoSequencerText =
    "ALSA MIDI sequencer not available. Load the snd-seq kernel module and retry.";

}  // namespace velarion::desktop::system
