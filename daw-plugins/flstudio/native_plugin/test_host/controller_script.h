#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"

namespace velarion::test_host {

// Stand-in for the FL Studio controller script: takes the SysEx frames the plug-in
// hands the host and answers them through the plug-in's MIDI input, one byte per
// MIDI message, from a thread of its own (as the real script's answers arrive on a
// MIDI thread, not on the tick).
//   echo     ping answers {"pong":true}; other commands {"code":N,"params":...}
//   silent   never answers
//   garbage  answers with a payload that is not JSON
//   slow     answers like echo, but only after `delay`
//   held     answers like echo, but only once the test calls release()
class ControllerScript {
 public:
  enum class Mode { echo, silent, garbage, slow, held };

  ControllerScript(TestHost& host, Mode mode, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~ControllerScript();
  ControllerScript(const ControllerScript&) = delete;
  ControllerScript& operator=(const ControllerScript&) = delete;

  static std::optional<Mode> parse_mode(const std::string& name);

  std::size_t frames_received() const;
  // Lets a held script answer the frames it has received.
  void release();
  // Waits until `count` answers have been fed completely into the plug-in.
  bool wait_answers_fed(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Work {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> frame;
  };

  void run();
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& frame) const;

  TestHost& host;
  const Mode mode;
  const std::chrono::milliseconds delay;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Work> queue;
  std::size_t received = 0;
  std::size_t fed = 0;
  bool released = false;
  bool stopping = false;
  std::thread thread;
};

}  // namespace velarion::test_host
