/*
 * Runs a program with pipes on its three standard streams while two background threads collect its
 * output. The constructor builds the environment, forks and executes; then one Pump thread per
 * output stream appends to `out_` or `err_` under `mu_`, and the readers and waiters look at those
 * strings under the same lock. Wait() collects the exit status once and keeps it in `status_`,
 * which tells Signal() and the destructor whether there is still a process to kill. Output is
 * complete once Wait() has returned a status, because it joins both pumps first.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace velarion::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  // A child that dies early must not take the test runner with it on the next write.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so the caller's value wins for a name in both.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The copies made by dup2 lose the close-on-exec flag, so the new program keeps 0, 1 and 2
    // while the original pipe ends close at execve.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Test runners may block signals; the child starts with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. 127 is also the shell's status for a command not found, and
    // _exit skips the exit handlers and stream buffers copied from the test runner.
    _exit(127);
  }
  // The parent must drop the child's ends: while it held a write end itself, the pumps would never
  // see the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  out_thread_ = std::thread([this, fd = out[0]] { Pump(fd, &out_); });
  err_thread_ = std::thread([this, fd = err[0]] { Pump(fd, &err_); });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  CloseStdin();
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void ChildProcess::Pump(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    // Reads without the lock, so a silent child does not block Stdout() or Stderr(). Zero is the
    // end of the stream, and an error ends the pump as well.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      sink->append(buf, static_cast<size_t>(n));
    }
    data_cv_.notify_all();
  }
  close(fd);
  data_cv_.notify_all();
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // Polls instead of blocking so that the deadline holds. Once the child is collected its pid
    // may be reused, so the saved status is returned from then on.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Let the pumps drain what the child wrote last.
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::string ChildProcess::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

// Counts matches from the start of the stream, so text that arrived before the call counts too.
// The search resumes one character further on, so matches may overlap: "aa" occurs twice in "aaa".
bool ChildProcess::WaitFor(const std::string& text, std::string* sink, std::chrono::milliseconds timeout,
                           size_t count) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      size_t found = 0;
      for (size_t at = sink->find(text); at != std::string::npos && found < count; at = sink->find(text, at + 1)) {
        ++found;
      }
      if (found >= count) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(text, &err_, timeout);
}

bool ChildProcess::WaitForStderrCount(const std::string& text, size_t count, std::chrono::milliseconds timeout) {
  return WaitFor(text, &err_, timeout, count);
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(text, &out_, timeout);
}

std::optional<std::string> ChildProcess::ReadStdoutLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> line;
  data_cv_.wait_for(lock, timeout, [&] {
    auto nl = out_.find('\n', out_read_);
    if (nl == std::string::npos) return false;
    // `out_read_` marks where the next line starts, and `out_` itself is never cut, so Stdout()
    // still returns everything. With "a\nb\n" the first call returns "a" and moves the mark to 2,
    // the second returns "b" and moves it to 4.
    line = out_.substr(out_read_, nl - out_read_);
    out_read_ = nl + 1;
    return true;
  });
  return line;
}

void ChildProcess::WriteStdin(const std::string& data) {
  size_t off = 0;
  while (stdin_fd_ >= 0 && off < data.size()) {
    // A pipe may take only part of the data, so the loop goes on from `off`. With SIGPIPE ignored,
    // writing to a child that has gone returns an error, and the rest is dropped without notice.
    ssize_t n = write(stdin_fd_, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velarion-test-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so the final name is known only after the call.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace velarion::testing
