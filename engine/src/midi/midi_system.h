#pragma once
// The MIDI ports that the FL Studio controller-script link travels on, shared by the
// engine and the desktop application so that both see the same ports: list ports by name,
// open one, send a SysEx message, receive completed messages (SysEx whole) on an input
// thread. Two systems implement it: RtMidi (the operating system's MIDI, for real use) and
// a TCP loopback (a virtual cable to a peer process, for tests and for machines without
// MIDI devices).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace velarion::midi {

using Bytes = std::vector<uint8_t>;

// Receives one completed message, on the port's input thread.
using SysExHandler = std::function<void(Bytes message)>;

class MidiOutputPort {
 public:
  virtual ~MidiOutputPort() = default;
  virtual Status SendSysEx(const ContextPtr& ctx, std::span<const uint8_t> message) = 0;
  // False once the port can no longer deliver (a loopback peer went away).
  virtual bool Alive() const { return true; }
};

class MidiInputPort {
 public:
  // Closing stops delivery; once the destructor returns the handler is not running and
  // never runs again.
  virtual ~MidiInputPort() = default;
};

class MidiSystem {
 public:
  virtual ~MidiSystem() = default;
  virtual std::string Name() const = 0;
  // Whether ports can be made and used at all: the ALSA sequencer opens, or the loopback
  // system is chosen.
  virtual bool ServiceAvailable() = 0;
  // Port names in the system's order.
  virtual Result<std::vector<std::string>> OutputNames() = 0;
  virtual Result<std::vector<std::string>> InputNames() = 0;
  // Opens the first port listed under that name.
  virtual Result<std::unique_ptr<MidiOutputPort>> OpenOutput(const ContextPtr& ctx, const std::string& name) = 0;
  virtual Result<std::unique_ptr<MidiInputPort>> OpenInput(const ContextPtr& ctx, const std::string& name,
                                                           SysExHandler handler) = 0;
};

// Lets an input thread call a handler while a closing thread can shut the door and wait
// for a call in progress to finish, without either holding a lock across the handler.
class DeliveryGate {
 public:
  // Runs `fn` unless the gate is closed.
  template <typename F>
  void Run(F&& fn) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      ++running_;
      runner_ = std::this_thread::get_id();
    }
    try {
      fn();
    } catch (...) {
      // An input thread has nobody to report to; a handler's failure must not end it.
    }
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }

  // Closes the gate and waits for a running call, unless called from inside that call.
  void CloseAndWait() {
    std::unique_lock lock(mu_);
    closed_ = true;
    if (running_ > 0 && runner_ == std::this_thread::get_id()) return;
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int running_ = 0;
  std::thread::id runner_;
};

// The operating system's MIDI through RtMidi (ALSA's sequencer or JACK on Linux, the
// multimedia API on Windows, CoreMIDI on macOS).
std::shared_ptr<MidiSystem> NewRtMidiSystem();

// A system that has no ports and fails every list and open with `reason`.
std::shared_ptr<MidiSystem> NewUnavailableMidiSystem(std::string reason);

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process's own environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// Chooses the system from the environment: VELARION_MIDI_BACKEND is "rtmidi" (the
// default) or "loopback"; the loopback system's ports come from VELARION_MIDI_LOOPBACK
// (see loopback_midi.h). Any other backend name gives a system that explains the setting.
std::shared_ptr<MidiSystem> MidiSystemFromEnvironment(const EnvLookup& env = ProcessEnv);

}  // namespace velarion::midi
