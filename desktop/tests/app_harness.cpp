/*
 * Runs the program as a child process and talks to it in JSON, one object per line over stdin and
 * stdout. Call tags each request with a fresh id and reads until the answer with that id arrives,
 * while Raw takes whatever line comes next. The remaining functions help tests poll, inspect
 * processes and handle files.
 */
#include "app_harness.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velarion::desktop::testing {

AppHarness::AppHarness(std::map<std::string, std::string> env, std::vector<std::string> args,
                       const std::string& program) {
  // emplace leaves an existing key alone, so a value passed in by the test wins over these
  // defaults.
  env.emplace("HOME", home_.path());
  env.emplace("DBUS_SESSION_BUS_ADDRESS", "");
  env.emplace("VELARION_GO_BINARY", "");
  app_ = std::make_unique<velarion::testing::ChildProcess>(program, args, env);
}

OJson AppHarness::Raw(const std::string& line, std::chrono::milliseconds timeout) {
  app_->WriteStdin(line + "\n");
  auto got = app_->ReadStdoutLine(timeout);
  if (!got) throw std::runtime_error("no answer to " + line + "; stderr: " + app_->Stderr());
  return OJson::parse(*got);
}

Answer AppHarness::Call(const std::string& cmd, const OJson& args, std::chrono::milliseconds timeout) {
  int id = next_id_++;
  OJson request = {{"id", id}, {"cmd", cmd}, {"args", args}};
  app_->WriteStdin(request.dump() + "\n");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The remaining time is recomputed on each pass, so skipped lines cannot extend the total
    // timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no answer to " + cmd + "; stderr: " + app_->Stderr());
    auto got = app_->ReadStdoutLine(left);
    if (!got) throw std::runtime_error("no answer to " + cmd + "; stderr: " + app_->Stderr());
    auto line = OJson::parse(*got);
    // Lines with another id are dropped, not kept for a later call.
    if (line["id"] == id) return Answer{line};
  }
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check catches a condition that came true during the final sleep.
  return pred();
}

bool ProcessAlive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name sits in parentheses and may itself contain spaces or parentheses, so the last
  // one is sought. In "42 (a b) S" it is at index 7 and the state at 9.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The inner block has closed the stream by now, so the text is written before a mode that may
  // forbid writing applies.
  chmod(path.c_str(), mode);
}

// Returns 0 when stat fails, which looks the same as a file with no permission bits.
unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace velarion::desktop::testing
