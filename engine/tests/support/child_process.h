#pragma once
// Starts the built engine as a real child process for end-to-end tests, with pipes on
// its standard input, output and error.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velarion::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; `env` entries are added to (or replace) the test's own
  // environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the exit status (128+signal when killed); nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int sig);

  // Everything read so far from standard output / standard error.
  std::string Stdout();
  std::string Stderr();
  // Waits until standard error (or output) contains `text`; false on time-out.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until standard error holds `text` at least `count` times; false on time-out.
  bool WaitForStderrCount(const std::string& text, size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads one line from standard output (without the newline); nullopt on time-out or end.
  std::optional<std::string> ReadStdoutLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void WriteStdin(const std::string& data);
  void CloseStdin();

 private:
  void Pump(int fd, std::string* sink);
  bool WaitFor(const std::string& text, std::string* sink, std::chrono::milliseconds timeout, size_t count = 1);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable data_cv_;
  std::string out_, err_;
  size_t out_read_ = 0;
  std::thread out_thread_, err_thread_;
};

// A fresh temporary folder, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velarion::testing
