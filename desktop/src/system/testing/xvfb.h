#pragma once
// A private X server for one test: Xvfb on a display number it picks itself, and helpers
// to start X clients on it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace velarion::desktop::testing {

class Xvfb {
 public:
  Xvfb();  // skips nothing: check ok() and skip the test when Xvfb cannot start
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Starts a client with DISPLAY set to this server; killed with the server.
  pid_t Spawn(const std::vector<std::string>& argv);
  // Runs a command with DISPLAY set and returns its standard output.
  std::string Capture(const std::vector<std::string>& argv);

 private:
  pid_t server_ = -1;
  std::string display_;
  std::vector<pid_t> clients_;
};

}  // namespace velarion::desktop::testing
