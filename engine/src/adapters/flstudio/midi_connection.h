#pragma once
// The open pair of MIDI ports that the FL Studio controller script listens and answers
// on: found by name, opened together, closed together.

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/log.h"
#include "midi/midi_system.h"
#include "midi/port_names.h"

namespace velarion::adapters::flstudio {

// The link's MIDI types are the shared MIDI library's.
using midi::Bytes;
using midi::MidiInputPort;
using midi::MidiOutputPort;
using midi::MidiSystem;
using midi::SysExHandler;

// The loopback pair that the user creates for the script; the first port whose own name
// begins with it is ours (midi::IsLoopbackPortName).
inline constexpr const char* kPortPrefix = midi::kLoopbackEndpoint;

// The script answers in frames that fit one 4096-byte input buffer and chunks anything
// longer, so a bigger message is not one of its replies.
inline constexpr size_t kSysExBufferSize = 4096;

// The seam between the script link's logic and the ports it travels on.
class Connection {
 public:
  virtual ~Connection() = default;
  // Always succeeds; closing a closed connection does nothing.
  virtual Status Close() = 0;
  virtual bool IsOpen() = 0;
  // Returns at once when already open.
  virtual Status Open(const ContextPtr& ctx) = 0;
  virtual Status SendSysEx(const ContextPtr& ctx, std::span<const uint8_t> message) = 0;
  // The receiver of every completed input message, called on the input thread.
  virtual void SetCallback(SysExHandler callback) = 0;
};

class MidiConnection final : public Connection {
 public:
  MidiConnection(std::shared_ptr<MidiSystem> system, std::string prefix = kPortPrefix,
                 std::shared_ptr<log::Logger> logger = nullptr);
  ~MidiConnection() override;

  Status Close() override;
  bool IsOpen() override;
  Status Open(const ContextPtr& ctx) override;
  Status SendSysEx(const ContextPtr& ctx, std::span<const uint8_t> message) override;
  void SetCallback(SysExHandler callback) override;

 private:
  void OnInput(Bytes message);
  // Takes the ports out under `mu_` and destroys them after releasing it: destroying the
  // input port waits for a delivery in progress, and a delivery takes `mu_`.
  void ReleasePorts();

  const std::shared_ptr<MidiSystem> system_;
  const std::string prefix_;
  const std::shared_ptr<log::Logger> logger_;

  std::mutex lifecycle_mu_;  // one Open or Close at a time; never taken by the input thread
  std::mutex mu_;            // guards the fields below
  bool open_ = false;
  std::shared_ptr<MidiOutputPort> out_;
  std::unique_ptr<MidiInputPort> in_;
  SysExHandler callback_;
};

std::shared_ptr<Connection> NewMidiConnection(std::shared_ptr<MidiSystem> system,
                                              std::shared_ptr<log::Logger> logger = nullptr);

}  // namespace velarion::adapters::flstudio
