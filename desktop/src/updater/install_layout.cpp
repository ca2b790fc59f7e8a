/*
 * Finds the versioned folders around a running program, unpacks a release archive next to them,
 * switches the `current` link to it and deletes old versions. DetectLayout comes first, since the
 * later calls take their paths from its InstallLayout; UnpackRelease then fills a partial folder,
 * SwitchToRelease moves it under `versions` and renames a new link over `current`, and
 * PruneVersions tidies up afterwards. Nothing is remembered between calls: which version is
 * installed is read from the link each time. Link targets are checked twice, by their text while
 * unpacking and by walking the unpacked tree.
 */
#include "updater/install_layout.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "updater/version_order.h"

namespace velarion::desktop::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* kProgram = "velarion_app";
constexpr const char* kEngine = "velarion-go";

std::string Errno(int err) { return std::strerror(err); }

// Resolves every link on the way, so each part of the path must exist; realpath allocates the
// buffer, hence `free` as the deleter.
std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::string Parent(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string Name(const std::string& path) { return fs::path(path).filename().string(); }

// A rename or a new link is a change to the folder holding it, so that folder is what gets synced.
// Best effort: errors are ignored.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// An archive path split into its steps, "." and empty steps dropped; nullopt for an absolute
// path or one with a ".." step.
std::optional<std::vector<std::string>> Steps(const std::string& path) {
  // An empty path is refused as well, unlike "./", which gives an empty list. "./2.1.0//bin/"
  // gives {"2.1.0", "bin"}.
  if (path.empty() || path[0] == '/') return std::nullopt;
  std::vector<std::string> steps;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string step = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (step == "..") return std::nullopt;
    if (!step.empty() && step != ".") steps.push_back(step);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return steps;
}

std::string Join(const std::vector<std::string>& steps, size_t from) {
  std::string out;
  for (size_t i = from; i < steps.size(); ++i) out += (out.empty() ? "" : "/") + steps[i];
  return out;
}

// Whether a symbolic link at `link_steps` (inside the version folder, without the top
// folder) with the text `target` stays inside the folder when read step by step.
bool LinkStaysInside(const std::vector<std::string>& link_steps, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  // Depth of the folder holding the link.
  long depth = static_cast<long>(link_steps.size()) - 1;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    std::string step = target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (step == "..") {
      // For share/velarion/engine with the text "../../bin/velarion-go" the depth runs 2, 1, 0, 1,
      // 2 and passes; for a link at the top, the first ".." gives -1. Each name counts as one
      // level down even if it is itself a link, which is why ResolvesInside looks again later.
      if (--depth < 0) return false;
    } else if (!step.empty() && step != ".") {
      ++depth;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// Whether the link at `link` (relative to `folder`) resolves inside `folder`, following each
// step as the system would: a link met on the way is replaced by its text, ".." goes up from
// where the walk stands, not from where the text was written. A step that names nothing
// ends the links but not the walk, so a dangling target outside is refused as well as an
// existing one. A chain longer than the system would follow is refused too.
bool ResolvesInside(const std::string& folder, const std::string& link) {
  auto at = Steps(link);  // from a listing of the folder: no ".." steps
  if (!at || at->empty()) return false;
  at->pop_back();  // the text is read from the folder holding the link
  std::error_code ec;
  std::string text = fs::read_symlink(folder + "/" + link, ec).string();
  if (ec || text.empty() || text[0] == '/') return false;
  std::vector<std::string> pending;
  // Puts a link's text in front of the steps still to walk, as it stands for the step just taken:
  // with "b" pending, the text "d/up" leaves d, up, b. Steps would not do here, because it refuses
  // "..".
  auto push_text = [&](const std::string& t) {
    std::vector<std::string> steps;
    size_t start = 0;
    while (start <= t.size()) {
      size_t slash = t.find('/', start);
      steps.push_back(t.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    pending.insert(pending.begin(), steps.begin(), steps.end());
  };
  push_text(text);
  // The link being checked counts as the first. The count is also what ends a loop of links, whose
  // pending steps would otherwise never run out.
  int links = 1;
  bool beyond = false;  // past a step that names nothing: no more links to follow
  while (!pending.empty()) {
    std::string step = pending.front();
    pending.erase(pending.begin());
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      // `at` is the walk's place below `folder`; empty means `folder` itself, so one more ".."
      // would leave it.
      if (at->empty()) return false;
      at->pop_back();
      continue;
    }
    at->push_back(step);
    if (beyond) continue;
    std::string here = folder;
    for (const std::string& s : *at) here += "/" + s;
    struct stat st {};
    // lstat shows a link as itself, where stat would already have followed it.
    if (lstat(here.c_str(), &st) != 0) {
      beyond = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > 40) return false;
    std::string next = fs::read_symlink(here, ec).string();
    if (ec || next.empty() || next[0] == '/') return false;
    // The link's own name goes, since its text is read from the folder that holds it.
    at->pop_back();
    push_text(next);
  }
  return true;
}

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using ArchiveWriter = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Unpacks into `dest`, which exists; the caller removes it on failure.
Status UnpackInto(int fd, const std::string& dest) {
  // Reading starts at the descriptor's offset, which is the end if the download was just written
  // through it.
  if (lseek(fd, 0, SEEK_SET) != 0) return Fail("the download could not be read: " + Errno(errno));
  // Both handles are freed on every return, so the writer is gone before UnpackRelease removes
  // `dest`.
  ArchiveReader in(archive_read_new(), archive_read_free);
  ArchiveWriter out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return Fail("the archive library could not start");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // `dest` is a real path, so the symlink check only meets links the archive itself made.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return Fail(std::string("the file is not a .tar.gz archive: ") + archive_error_string(in.get()));
  }
  std::string top;
  size_t entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return Fail(std::string("the archive is damaged: ") + archive_error_string(in.get()));
    }
    const char* raw = archive_entry_pathname(entry);
    // A missing name becomes "", which Steps refuses.
    std::string name = raw != nullptr ? raw : "";
    auto steps = Steps(name);
    if (!steps) return Fail("the archive entry \"" + name + "\" leads out of the version folder");
    if (steps->empty()) continue;  // "./" itself
    // The first entry with a name sets the top folder, even when it is a file:
    // "2.1.0/bin/velarion_app" sets "2.1.0", and the archive needs no entry for the folder itself.
    if (top.empty()) top = (*steps)[0];
    if ((*steps)[0] != top) return Fail("the archive holds more than one folder (\"" + top + "\", \"" + name + "\")");
    std::vector<std::string> inner(steps->begin() + 1, steps->end());
    std::string target = inner.empty() ? dest : dest + "/" + Join(inner, 0);

    mode_t type = archive_entry_filetype(entry);
    // A hard link names its target from the archive's root, top folder included, while a symbolic
    // link's text is read from the link's own folder. Hence the separate check here: at least two
    // steps, the first being `top`.
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
      auto hard_steps = Steps(hard);
      if (!hard_steps || hard_steps->size() < 2 || (*hard_steps)[0] != top) {
        return Fail("the archive entry \"" + name + "\" links out of the version folder");
      }
      // The target has to follow the files to their new place: "2.1.0/share/velarion/notes.txt"
      // becomes `dest`/share/velarion/notes.txt.
      archive_entry_set_hardlink(entry, (dest + "/" + Join(*hard_steps, 1)).c_str());
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (link == nullptr || !LinkStaysInside(inner, link)) {
        return Fail("the archive entry \"" + name + "\" links out of the version folder");
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Fail("the archive entry \"" + name + "\" is not a file, folder or link");
    }
    if (inner.empty()) {
      if (type != AE_IFDIR) return Fail("the archive does not hold a version folder");
      continue;  // the top folder is `dest`, which exists
    }
    // No set-id bits, nothing writable by others; the owner can always replace what it unpacked.
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0600));
    // Without this the writer would use the archive's own name, relative to the working directory
    // and with the top folder still on it.
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return Fail("unpacking \"" + name + "\" failed: " + archive_error_string(out.get()));
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      // ARCHIVE_EOF here ends this entry's data, not the archive. The offset is handed on so that
      // gaps in a sparse file stay where they were.
      while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return Fail("unpacking \"" + name + "\" failed: " + archive_error_string(out.get()));
        }
      }
      if (r != ARCHIVE_EOF) return Fail(std::string("the archive is damaged: ") + archive_error_string(in.get()));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return Fail("unpacking \"" + name + "\" failed: " + archive_error_string(out.get()));
    }
    ++entries;
  }
  // The writer leaves some work, such as folder times and modes, until it is closed. Closing it
  // here rather than in the deleter lets a failure be reported.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return Fail(std::string("unpacking failed: ") + archive_error_string(out.get()));
  }
  // "./" and the top folder are not counted, so an archive holding just those is empty too.
  if (entries == 0) return Fail("the archive is empty");

  // Links that each stay inside can still chain their way out; follow each one step by step.
  std::error_code ec;
  // Runs after the last entry, because a link may lead through another that comes later in the
  // archive. The iterator does not descend into linked folders, so the walk stays within `dest`.
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::string inside = it->path().lexically_relative(dest).string();
    if (!ResolvesInside(dest, inside)) {
      return Fail("the archive entry \"" + inside + "\" links out of the version folder");
    }
  }
  // An iterator error also ends the loop, so without this a half-finished check would pass.
  if (ec) return Fail("the unpacked folder could not be checked: " + ec.message());
  return Status::Ok();
}

// A link to a program does not count: lstat reports the link, which is no regular file.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0100) != 0;
}

}  // namespace

// A path that does not exist counts as removed, and a link is removed without touching what it
// leads to.
bool RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

// Works upwards from the real path: /r/versions/2.0.0/bin/velarion_app gives the version folder
// /r/versions/2.0.0, `versions` /r/versions and the root /r. `current` must resolve to a direct
// child of `versions`, but not necessarily the running one, since an installed update puts it
// ahead.
Result<InstallLayout> DetectLayout(const std::string& exe_path) {
  auto exe = RealPath(exe_path);
  if (!exe) return Fail("its program \"" + exe_path + "\" cannot be found");
  std::string bin = Parent(*exe);
  std::string version_folder = Parent(bin);
  std::string versions = Parent(version_folder);
  if (Name(*exe) != kProgram || Name(bin) != "bin" || Name(versions) != "versions" || version_folder == versions) {
    return Fail("it does not run from <root>/versions/<version>/bin/velarion_app (it runs from " + *exe + ")");
  }
  InstallLayout layout{Parent(versions), versions, version_folder};
  std::string current = layout.root + "/current";
  struct stat st {};
  if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return Fail(current + " is not a symbolic link");
  }
  auto current_real = RealPath(current);
  if (!current_real || Parent(*current_real) != versions) {
    return Fail(current + " does not lead to a folder of " + versions);
  }
  // Both folders change during an update: `versions` receives the new folder, the root receives
  // current.new and the renamed link.
  if (access(versions.c_str(), W_OK) != 0 || access(layout.root.c_str(), W_OK) != 0) {
    return Fail(layout.root + " is not writable");
  }
  return layout;
}

std::string InstalledVersion(const InstallLayout& layout) {
  auto real = RealPath(layout.root + "/current");
  if (!real || Parent(*real) != layout.versions) return "";
  return Name(*real);
}

// The link is left unresolved, so the path leads to whichever version `current` names when it is
// used.
std::string CurrentProgram(const InstallLayout& layout) { return layout.root + "/current/bin/" + kProgram; }

Status UnpackRelease(int fd, const std::string& dest) {
  // mkdir fails on an existing `dest`, and that return comes before RemoveTree, so a folder this
  // call did not make is left alone.
  if (mkdir(dest.c_str(), 0755) != 0) return Fail("creating " + dest + " failed: " + Errno(errno));
  Status done = UnpackInto(fd, dest);
  if (!done.ok()) RemoveTree(dest);
  return done;
}

// Puts the folder in place first and switches the link second, undoing the first step if the
// second fails. `partial` must be on the same file system as `versions`, because rename cannot
// cross from one to another.
Result<std::string> SwitchToRelease(const InstallLayout& layout, const std::string& partial,
                                    const std::string& version) {
  auto fail = [&](std::string text) -> Result<std::string> {
    RemoveTree(partial);
    return Fail(std::move(text));
  };
  for (const char* program : {kProgram, kEngine}) {
    if (!IsExecutableFile(partial + "/bin/" + program)) {
      return fail(std::string("the release lacks the program bin/") + program);
    }
  }
  std::string current = layout.root + "/current";
  // Has to be read before the switch; afterwards `current` names the new version.
  std::string previous = InstalledVersion(layout);

  std::string target = layout.versions + "/" + version;
  struct stat st {};
  bool exchanged = false;
  if (lstat(target.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(target + " exists and is not a folder");
    // The same version unpacked before: swap the fresh copy in, so `current` never dangles.
    if (renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      return fail("replacing " + target + " failed: " + Errno(errno));
    }
    // From here on `partial` is the path of the old copy, which both the way back and the final
    // removal depend on.
    exchanged = true;
  } else if (rename(partial.c_str(), target.c_str()) != 0) {
    return fail("moving the release into " + target + " failed: " + Errno(errno));
  }
  // The folder's new name is synced before the link that will point at it is made.
  SyncFolder(layout.versions);

  std::string next = layout.root + "/current.new";
  // symlink does not replace an existing name, so a current.new left by an interrupted switch has
  // to go first.
  unlink(next.c_str());
  std::string err;
  // The text is relative to the root, so the link still holds if the whole installation is moved.
  if (symlink(("versions/" + version).c_str(), next.c_str()) != 0) {
    err = "creating " + next + " failed: " + Errno(errno);
  } else if (rename(next.c_str(), current.c_str()) != 0) {
    err = "switching " + current + " failed: " + Errno(errno);
    unlink(next.c_str());
  }
  if (!err.empty()) {
    // After an exchange the old copy goes back to `target` and the fresh one is deleted; otherwise
    // `target` is the fresh folder and is deleted itself, unless `current` already named that
    // version.
    if (exchanged) {
      renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
      RemoveTree(partial);
    } else if (previous != version) {
      RemoveTree(target);
    }
    return Fail(err);
  }
  SyncFolder(layout.root);
  if (exchanged) RemoveTree(partial);
  return previous;
}

// `keep` is consulted first and wins over both grounds for removal, being a leftover and being
// older.
void PruneVersions(const InstallLayout& layout, const std::vector<std::string>& keep, const std::string& newest) {
  auto newest_version = ReadVersion(newest);
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(layout.versions, ec)) {
    std::string name = item.path().filename().string();
    // The length test keeps `size() - 8` from wrapping on short names and asks for something
    // before ".partial": "2.1.0.partial" matches, ".partial" alone does not.
    bool leftover =
        name.rfind(".download-", 0) == 0 || (name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0);
    bool kept = false;
    for (const std::string& k : keep) kept = kept || k == name;
    if (kept) continue;
    bool older = false;
    // A name that does not read as a version is never older, and if `newest` itself cannot be
    // read, only leftovers are removed.
    if (auto v = ReadVersion(name); v && newest_version) older = CompareVersions(*v, *newest_version) < 0;
    if ((leftover || older) && !RemoveTree(item.path().string())) {
      std::cerr << "[updater] could not remove " << item.path().string() << "\n";
    }
  }
  if (ec) std::cerr << "[updater] could not list " << layout.versions << ": " << ec.message() << "\n";
}

}  // namespace velarion::desktop::updater
