#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "host_interface/fruity_plug.h"

namespace velarion::test_host {

// One dispatcher call as the plug-in made it. Buffers the plug-in passes by address
// live only during the call, so their bytes are copied: the SysEx buffer (32-bit
// length prefix, then the frame), the notes block, the audio clip path.
struct DispatchCall {
  TPluginTag sender = 0;
  std::intptr_t id = 0;
  std::intptr_t index = 0;
  std::intptr_t value = 0;
  std::vector<std::uint8_t> payload;
};

// The faults a misbehaving host can raise inside a dispatcher call: reading an unmapped
// address, an integer division by zero, and an illegal instruction.
enum class HostFault { access, divide, illegal };
// Raises `fault` for real; returns only if the processor lets it pass.
std::intptr_t raise_host_fault(HostFault fault);

// Host object that records every dispatcher call and answers from a per-id table or
// a hook. Calls may come from any thread.
class FakeHost final : public TFruityPlugHost {
 public:
  using Hook = std::function<std::intptr_t(const DispatchCall&)>;

  std::intptr_t dispatcher(TPluginTag sender, std::intptr_t id, std::intptr_t index, std::intptr_t value) override;

  void set_result(std::intptr_t id, std::intptr_t result);
  // A hook decides the result of every call with this id (after it was recorded).
  void set_hook(std::intptr_t id, Hook hook);
  void clear_hooks();

  std::vector<DispatchCall> calls() const;
  std::vector<DispatchCall> calls_with_id(std::intptr_t id) const;
  void clear_calls();
  // Waits until at least `count` calls with `id` were recorded.
  bool wait_for_calls(std::intptr_t id, std::size_t count, int timeout_ms) const;

 private:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<DispatchCall> log;
  std::map<std::intptr_t, std::intptr_t> results;
  std::map<std::intptr_t, Hook> hooks;
};

}  // namespace velarion::test_host
