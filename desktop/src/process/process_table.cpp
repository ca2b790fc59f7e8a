/*
 * Answers questions about running processes by reading /proc afresh on every call; nothing is kept
 * between calls. The name listings walk the numeric entries of /proc, parse each stat line and
 * then take the name from cmdline or comm. A process can end between two of those reads, so a
 * failed read becomes an empty string or nullopt and the walk goes on. The port lookup joins two
 * views: socket inodes from the kernel's TCP tables and the descriptor links of each process.
 */
#include "process/process_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "system/files.h"

namespace velarion::desktop {
namespace {

bool IsPidName(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// An unreadable /proc gives an empty list, not an error. The pids are a snapshot: each may be gone
// by the time a caller reads its files.
std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (dirent* e = readdir(d)) {
    if (IsPidName(e->d_name)) pids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
  }
  closedir(d);
  return pids;
}

// Folds a failed read into an empty string, so a caller that must tell a vanished process from an
// empty file has to check for that itself.
std::string ReadSmall(const std::string& path) {
  auto r = ReadWholeFile(path);
  return r ? *r : std::string();
}

// The fields of /proc/<pid>/stat after the command name, which may hold blanks and ')'.
std::optional<std::vector<std::string>> StatFields(pid_t pid) {
  std::string stat = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  // Only the last ')' is sure to end the command name, as the fields after it hold none. In "7 (a)
  // b) S 1 7 7" a search from the front would stop inside the name and shift every field.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> fields;
  std::string f;
  while (in >> f) fields.push_back(f);
  // fields[0] is field 3 (state).
  if (fields.size() < 20) return std::nullopt;
  // At least 20 entries are present, so callers index up to [19] without a check. Entry [n] is
  // field n + 3: [2] is the process group, [3] the session and [19] the start time.
  return fields;
}

}  // namespace

std::string ProcessNameFromCmdline(const std::string& cmdline, const std::string& comm) {
  // The kernel ends each argument with NUL. When there is none, find gives npos and substr keeps
  // the whole text.
  std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (argv0.empty()) {
    std::string name = comm;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
  }
  // "C:\DAW\Live.exe" gives "Live.exe"; a name without a separator is returned whole.
  auto cut = argv0.find_last_of("/\\");
  return cut == std::string::npos ? argv0 : argv0.substr(cut + 1);
}

std::optional<std::string> ProcessName(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  // Tells a process that is gone (nullopt) from one with nothing readable, since ReadSmall gives
  // an empty string for both.
  if (!PathExists(base)) return std::nullopt;
  return ProcessNameFromCmdline(ReadSmall(base + "/cmdline"), ReadSmall(base + "/comm"));
}

std::vector<std::string> ProcessNames() {
  std::vector<std::string> names;
  for (pid_t pid : AllPids()) {
    auto fields = StatFields(pid);
    // Ended processes waiting to be reaped are not running.
    if (!fields || (*fields)[0] == "Z" || (*fields)[0] == "X") continue;
    if (auto name = ProcessName(pid)) names.push_back(*name);
  }
  return names;
}

std::vector<std::string> SessionProcessNames(pid_t session) {
  std::vector<std::string> names;
  for (pid_t pid : AllPids()) {
    auto fields = StatFields(pid);
    if (!fields || (*fields)[0] == "Z" || (*fields)[0] == "X") continue;
    // Field 6, the session id.
    if (std::atol((*fields)[3].c_str()) != session) continue;
    if (auto name = ProcessName(pid)) names.push_back(*name);
  }
  return names;
}

std::optional<unsigned long long> ProcessStartTime(pid_t pid) {
  auto fields = StatFields(pid);
  // A zombie still has a stat line with its old start time, so its state has to be tested before
  // the time is used.
  if (!fields || (*fields)[0] == "Z" || (*fields)[0] == "X") return std::nullopt;
  return std::strtoull((*fields)[19].c_str(), nullptr, 10);
}

std::optional<std::string> ProcessExe(pid_t pid) {
  std::error_code ec;
  // When the running file has been removed or replaced, the kernel's link text ends in "
  // (deleted)" and is returned that way.
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return exe.string();
}

std::optional<std::string> ProcessEnvironmentValue(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  // The "=" belongs to the prefix so that asking for "HOME" does not match an entry such as
  // "HOMEPATH=x".
  std::string prefix = name + "=";
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

std::optional<pid_t> ProcessGroup(pid_t pid) {
  // Zombies are not filtered here, unlike in ProcessStartTime: their group is reported until they
  // are reaped.
  auto fields = StatFields(pid);
  if (!fields) return std::nullopt;
  return static_cast<pid_t>(std::atol((*fields)[2].c_str()));
}

std::optional<pid_t> ListenerOf(int port) {
  // Socket inodes listening on the port (state 0A), IPv4 and IPv6.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadSmall(table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      // Written exactly as the link target of a socket descriptor reads, so the links below can be
      // looked up directly.
      inodes.insert("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return std::nullopt;
  for (pid_t pid : AllPids()) {
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    try {
      // The error code covers only opening the folder: one that can't be read gives an empty loop.
      // Stepping to the next entry can still throw, hence the try.
      for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
        std::error_code lec;
        auto target = std::filesystem::read_symlink(entry.path(), lec);
        // When several processes share the socket, as after a fork, the first one in the listing
        // is returned.
        if (!lec && inodes.count(target.string())) return pid;
      }
    } catch (const std::filesystem::filesystem_error&) {
      // The process ended while its descriptors were listed.
    }
  }
  return std::nullopt;
}

}  // namespace velarion::desktop
