#pragma once
// A MIDI system whose ports exist only by name, for tests of what looks ports up: it
// records what was opened and how often the outputs were listed, and opens either succeed
// (ports that accept every message and never deliver one) or fail with `open_error`.

#include <memory>
#include <string>
#include <vector>

#include "midi/midi_system.h"

namespace velarion::midi::testing {

class NamedPorts final : public MidiSystem {
 public:
  NamedPorts(std::vector<std::string> outputs, std::vector<std::string> inputs, bool service = true)
      : outputs_(std::move(outputs)), inputs_(std::move(inputs)), service_(service) {}

  std::string Name() const override { return "named"; }
  bool ServiceAvailable() override { return service_; }
  Result<std::vector<std::string>> OutputNames() override {
    ++lists;
    return outputs_;
  }
  Result<std::vector<std::string>> InputNames() override { return inputs_; }
  Result<std::unique_ptr<MidiOutputPort>> OpenOutput(const ContextPtr&, const std::string& name) override {
    opened_out = name;
    if (!open_error.empty()) return Error(open_error);
    return std::unique_ptr<MidiOutputPort>(new Output());
  }
  Result<std::unique_ptr<MidiInputPort>> OpenInput(const ContextPtr&, const std::string& name, SysExHandler) override {
    opened_in = name;
    if (!open_error.empty()) return Error(open_error);
    return std::unique_ptr<MidiInputPort>(new MidiInputPort());
  }

  std::string open_error;  // set before opening: every open fails with it
  int lists = 0;
  std::string opened_out, opened_in;

 private:
  struct Output : MidiOutputPort {
    Status SendSysEx(const ContextPtr&, std::span<const uint8_t>) override { return Status::Ok(); }
  };
  std::vector<std::string> outputs_, inputs_;
  bool service_;
};

}  // namespace velarion::midi::testing
