/*
 * Wraps POSIX file calls so that failures come back as a Status or Result with the system's text.
 * Replacing a file goes through a temporary name, so a reader of the path sees the old content or
 * the new. Cleanup calls can change errno, so each error path saves it before close or unlink.
 */
#include "system/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "system/os_error.h"

namespace velarion::desktop {

Status MakeDirs(const std::string& dir, unsigned mode) {
  std::filesystem::path p(dir);
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsErrorText(ENOTDIR));
  }
  // Recursion climbs until a parent exists; comparing the parent with the path itself stops it at
  // the root, which is its own parent.
  if (p.has_parent_path() && p.parent_path() != p) {
    auto parent = p.parent_path().string();
    struct stat pst {};
    // Parents are ordinary folders (the home folder's own parents, as a rule); only the
    // leaf is private.
    if (stat(parent.c_str(), &pst) != 0) {
      if (auto made = MakeDirs(parent, 0755); !made) return made;
    }
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    // Another process may have created the folder since the stat above.
    if (errno == EEXIST) return Ok();
    return Fail(OsErrorText(errno));
  }
  // The umask may have taken bits away; a private folder must be exactly as asked.
  chmod(dir.c_str(), mode);
  return Ok();
}

Status WriteFileAtomic(const std::string& path, const std::string& data) {
  // The temporary file sits in the same folder because rename can't cross file systems; the
  // process id keeps two processes apart.
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(OsErrorText(errno));
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return Fail(OsErrorText(err));
    }
    // A write may take only part of the data, so the next one starts where this one ended.
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, or a crash could leave the new name on incomplete data.
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return Fail(OsErrorText(err));
  }
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(OsErrorText(err));
  }
  // The rename is durable only once the folder's entry is on disk.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsErrorText(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Fail(OsErrorText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string ExpandHome(const std::string& path, const std::string& home) {
  if (home.empty() || path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  // Trailing slashes go, so "~/x" with home "/home/u/" gives "/home/u/x"; home "/" gives "/x", not
  // "//x".
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (path.size() <= 2) return base;
  return (base == "/" ? "" : base) + path.substr(1);
}

}  // namespace velarion::desktop
