/*
 * Copies the DAW integrations that ship with the application into folders belonging to
 * installations found on the machine. The install functions first refuse a path that detection
 * does not vouch for, then find the source through ResourceLocator, create the target folder and
 * copy by way of ReplaceFile. EnsureRemoteScript instead takes its folder from the settings or
 * from detection, and copies when the installed and shipped version texts differ. Failures come
 * back as texts in Status or Result. Nothing is cached between calls: the state lives in the file
 * system and the settings record.
 */
#include "installer/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "detection/detection.h"
#include "detection/launch.h"

namespace velarion::desktop::installer {
namespace {

namespace fs = std::filesystem;
using system::JoinPath;
using system::SystemView;

// 1u << 20 is 1,048,576 bytes, the size limit passed to ReadFile when looking for a version.
constexpr size_t kMaxInitFile = 1u << 20;

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives "." so that a temporary file still gets
// a usable folder.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A path ending in a slash yields an empty name, so callers pass paths without one.
std::string Base(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates a folder and its missing parents: "Cannot create <path>: <error>".
Status CreateTarget(const std::string& path) {
  std::error_code ec;
  // The error_code form reports failure without throwing, and a folder that already exists is not
  // an error.
  fs::create_directories(path, ec);
  if (ec) return Fail("Cannot create " + path + ": " + OsErrorText(ec));
  return Status::Ok();
}

// The match is exact text, so a trailing slash or another spelling of the same folder does not
// count. An empty path is refused first, since a record whose field is empty would otherwise match
// it.
template <typename Install>
bool Listed(const std::vector<Install>& found, const std::string& path, std::string Install::*field) {
  return !path.empty() && std::any_of(found.begin(), found.end(), [&](const Install& r) { return r.*field == path; });
}

// Detection that failed counts as having found nothing, so callers answer with the unknown-path
// error.
template <typename Install>
bool Listed(const Result<std::vector<Install>>& found, const std::string& path, std::string Install::*field) {
  return found.ok() && Listed(*found, path, field);
}

Status CopyBridgeFiles(const SystemView& sys, const std::string& library, const std::string& nfo,
                       const std::string& target) {
  std::error_code ignored;
  // The error is dropped because on a first install neither the old file nor the folder exists.
  fs::remove(JoinPath(target, kLegacyBridgeFile), ignored);
  if (Status st = CreateTarget(target); !st.ok()) return st;
  std::string installed = JoinPath(target, Base(library));
  if (Status st = ReplaceFile(library, installed); !st.ok()) return Fail("Failed to copy bridge DLL: " + st.error());
  // Plugin.nfo is optional: without one the DLL is installed alone, but one that exists and cannot
  // be copied fails the install.
  if (sys.Exists(nfo)) {
    if (Status st = ReplaceFile(nfo, JoinPath(target, "Plugin.nfo")); !st.ok()) {
      return Fail("Failed to copy Plugin.nfo: " + st.error());
    }
  }
  if (!sys.Exists(installed)) return Fail("Installation verification failed: bridge DLL not found in target");
  return Status::Ok();
}

}  // namespace

Result<std::string> ResourceLocator::Resolve(const SystemView& sys, const std::string& name,
                                             const std::string& repo_path, const std::string& holding) const {
  // With holding set, a folder counts only if that file is inside it; otherwise the search moves
  // on to the next candidate.
  auto usable = [&](const std::string& candidate) {
    return sys.Exists(candidate) && (holding.empty() || sys.Exists(JoinPath(candidate, holding)));
  };
  std::string searched;
  for (const std::string* dir : {&resource_dir, &staged_dir}) {
    // LocateResources sets both folders to the same path when the user names none, and without
    // this test the error text would list that folder twice. Comparing the pointer keeps the first
    // pass from being skipped.
    if (dir->empty() || (dir == &staged_dir && staged_dir == resource_dir)) continue;
    std::string bundled = JoinPath(*dir, name);
    if (usable(bundled)) return bundled;
    searched += (searched.empty() ? "" : ", ") + *dir;
  }
  if (dev_tree && !dev_tree->empty()) {
    std::string dev = JoinPath(*dev_tree, repo_path);
    if (usable(dev)) {
      char resolved[PATH_MAX];
      // realpath removes symbolic links and ".." from the development path; if it fails, the
      // unresolved path is still usable.
      if (::realpath(dev.c_str(), resolved)) return std::string(resolved);
      return dev;
    }
    searched += (searched.empty() ? "" : ", ") + JoinPath(*dev_tree, repo_path);
  }
  // The message names the file that was wanted: a holding of "build/bin/Release/x.dll" is reported
  // as "x.dll".
  std::string what = holding.empty() ? name : Base(holding);
  return Fail(what + " not found in " + (searched.empty() ? std::string("no resource folder") : searched));
}

ResourceLocator LocateResources(const SystemView& sys, const std::string& exe_path, bool developer_build,
                                const std::string& source_dir) {
  ResourceLocator loc;
  // Written out without "..": the folder appears in messages the user reads.
  if (!exe_path.empty()) {
    // An executable at /opt/app/bin/run gives /opt/app/share/velarion/resources. The path is
    // tidied as text alone, so the folder need not exist.
    loc.staged_dir =
        std::filesystem::path(JoinPath(Parent(exe_path), "../share/velarion/resources")).lexically_normal().string();
  }
  if (auto dir = sys.EnvPath("VELARION_RESOURCE_DIR")) {
    loc.resource_dir = *dir;
  } else {
    loc.resource_dir = loc.staged_dir;
  }
  // The environment variable wins over source_dir and takes effect in release builds too.
  if (auto tree = sys.EnvPath("VELARION_DEV_TREE")) {
    loc.dev_tree = *tree;
  } else if (developer_build && !source_dir.empty()) {
    loc.dev_tree = source_dir;
  }
  return loc;
}

// An empty result covers both a missing file and a file without a usable line. EnsureRemoteScript
// reads it as "not installed" for the target but as an error for the shipped script.
std::string ReadScriptVersion(const SystemView& sys, const std::string& folder) {
  auto text = sys.ReadFile(JoinPath(folder, "__init__.py"), kMaxInitFile);
  if (!text) return "";
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t eol = text->find('\n', pos);
    std::string line = text->substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    // On the last line pos goes one past the size, which ends the loop; a final newline merely
    // adds an empty line that is skipped.
    pos = eol == std::string::npos ? text->size() + 1 : eol + 1;
    size_t b = line.find_first_not_of(" \t\r\f\v");
    if (b == std::string::npos) continue;
    // Trimming both ends lets indented lines match and drops the carriage return of Windows line
    // endings.
    size_t e = line.find_last_not_of(" \t\r\f\v");
    line = line.substr(b, e - b + 1);
    if (line.rfind("VERSION", 0) != 0 || line.find('=') == std::string::npos) continue;
    size_t open = line.find('"');
    if (open == std::string::npos) continue;
    size_t close = line.find('"', open + 1);
    if (close == std::string::npos) continue;
    // For VERSION = "1.2.4" the quotes sit at positions 10 and 16, so this takes 5 characters from
    // position 11.
    return line.substr(open + 1, close - open - 1);
  }
  return "";
}

// The target keeps its old content until the rename at the end; a failure before that removes the
// temporary file and leaves the target as it was.
Status ReplaceFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(OsErrorText(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(in);
    return Fail(OsErrorText(e));
  }
  std::string dir = Parent(target);
  std::string temp_name = ".";
  // For x.dll the template is ".x.dll.velarion-XXXXXX". It lies in the target's folder because
  // rename cannot move a file between file systems.
  temp_name.append(Base(target)).append(".velarion-XXXXXX");
  std::string temp = JoinPath(dir, temp_name);
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Fail(OsErrorText(e));
  }
  // The error number arrives by value, so the clean-up calls cannot change the one reported. Use
  // this only while both descriptors are open.
  auto fail = [&](int e) {
    ::close(in);
    ::close(out);
    ::unlink(temp.c_str());
    return Fail(OsErrorText(e));
  };
  // mkostemp creates the file readable and writable by its owner alone, so the source's
  // permissions are put back. The mask leaves out the set-user-ID, set-group-ID and sticky bits.
  if (::fchmod(out, st.st_mode & 0777) != 0) return fail(errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    // A write may accept fewer bytes than asked: if 40,000 of 65,536 go out, the next round sends
    // the other 25,536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno);
      off += w;
    }
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(out) != 0) return fail(errno);
  ::close(in);
  // Closing can report a late write error. Both descriptors have been closed by now, so the fail
  // helper is not used: it would close them a second time.
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Fail(OsErrorText(e));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Fail(OsErrorText(e));
  }
  // The rename itself reaches the disk with the folder; failing that changes nothing now.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::Ok();
}

bool SameContent(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // A missing file makes the two differ, so InstallReaperExtension goes on to copy on a first
  // install.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Different sizes settle the answer without reading either file.
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  char ba[1 << 15], bb[1 << 15];
  while (same) {
    ssize_t na = ::read(fa, ba, sizeof ba);
    if (na <= 0) {
      // At the end of the first file the second must be at its end too, in case one changed size
      // after the check above. A read error makes na negative and counts as different.
      same = na == 0 && ::read(fb, bb, 1) == 0;
      break;
    }
    ssize_t got = 0;
    // A read may return less than asked, so the second buffer is filled up to na bytes before
    // comparing; otherwise equal files could look different.
    while (got < na) {
      ssize_t nb = ::read(fb, bb + got, static_cast<size_t>(na - got));
      if (nb <= 0) break;
      got += nb;
    }
    same = got == na && std::equal(ba, ba + na, bb);
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// The target folder must already exist, since ReplaceFile creates its temporary file there. Files
// that the source lacks stay in the target.
Status CopyDirRecursive(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return Fail("Cannot read " + source + ": " + OsErrorText(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(OsErrorText(ec));
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    std::string from = JoinPath(source, name);
    std::string to = JoinPath(target, name);
    // Links are not followed here, so a link to a folder is not descended into and cannot cause
    // endless recursion. It goes to ReplaceFile, which copies the content of a linked file and
    // fails on a linked folder.
    fs::file_status status = entry.symlink_status(ec);
    if (ec) return Fail(OsErrorText(ec));
    if (fs::is_directory(status)) {
      fs::create_directories(to, ec);
      if (ec) return Fail(OsErrorText(ec));
      // Passed on unchanged, so the message keeps the path of the file that failed deep in the
      // tree.
      if (Status st = CopyDirRecursive(from, to); !st.ok()) return st;
    } else if (Status st = ReplaceFile(from, to); !st.ok()) {
      return Fail("Cannot copy " + from + ": " + st.error());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
  // done; ec is what tells the two apart.
  if (ec) return Fail(OsErrorText(ec));
  return Status::Ok();
}

void PurgePythonCache(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // The paths are gathered first because deleting entries while a directory is being read may or
  // may not disturb the listing.
  std::vector<fs::path> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  for (const auto& path : entries) {
    std::error_code e;
    // A link to a folder does not count as a folder here, so the purge does not leave the tree
    // through it.
    auto status = fs::symlink_status(path, e);
    if (e) continue;
    if (fs::is_directory(status)) {
      if (path.filename() == "__pycache__") {
        fs::remove_all(path, e);
      } else {
        PurgePythonCache(path.string());
      }
    } else if (path.extension() == ".pyc") {
      fs::remove(path, e);
    }
  }
}

bool KnownRemoteScriptsPath(const SystemView& sys, const std::string& path) {
  if (path.empty()) return false;
  // Detection is compared with the path exactly as given; trailing slashes are dropped just for
  // the second test below.
  if (Listed(detection::FindAbletonInstalls(sys), path, &detection::AbletonInstall::remote_scripts_path)) return true;
  static const std::string kTail = "/Resources/MIDI Remote Scripts";
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "/x/Live/Resources/MIDI Remote Scripts/" loses its slash and then the 30-character tail,
  // leaving "/x/Live" to validate. A path that is no longer than the tail has no installation
  // folder in front and is refused.
  if (p.size() <= kTail.size() || p.compare(p.size() - kTail.size(), kTail.size(), kTail) != 0) return false;
  return detection::ValidateAbletonPath(sys, p.substr(0, p.size() - kTail.size())).valid;
}

Status InstallRemoteScript(const SystemView& sys, const ResourceLocator& res, const std::string& remote_scripts_path) {
  if (!KnownRemoteScriptsPath(sys, remote_scripts_path)) {
    return Fail(detection::UnknownInstallationPath(remote_scripts_path));
  }
  std::string target = JoinPath(remote_scripts_path, "Velarion_Controller");
  auto source = res.Resolve(sys, "Velarion_Controller", "daw-plugins/ableton/Velarion_Controller");
  // Resolving comes before creating the target, so a missing resource leaves no empty folder
  // behind.
  if (!source.ok()) return Fail(source.error());
  if (!sys.Exists(*source)) return Fail("Remote Script source not found at " + *source);
  if (Status st = CreateTarget(target); !st.ok()) return st;
  if (Status st = CopyDirRecursive(*source, target); !st.ok())
    return Fail("Failed to copy Remote Script: " + st.error());
  if (!sys.Exists(JoinPath(target, "__init__.py"))) {
    return Fail("Installation verification failed: __init__.py not found in target");
  }
  return Status::Ok();
}

Result<std::string> EnsureRemoteScript(const SystemView& sys, const ResourceLocator& res, const ConfigAccess& config) {
  // Calling an empty std::function throws, so a missing load callback is turned into an ordinary
  // failure.
  Result<nlohmann::json> loaded = config.load ? config.load() : Result<nlohmann::json>(Fail("no settings"));
  bool readable = loaded.ok() && loaded->is_object();
  // Unreadable settings, or settings that are not an object, become an empty record so that the
  // lookup below works; readable remembers the difference for the save.
  nlohmann::json record = readable ? *loaded : nlohmann::json::object();
  std::string folder;
  auto it = record.find("ableton_path");
  std::string saved = (it != record.end() && it->is_string()) ? it->get<std::string>() : "";
  if (!saved.empty() && sys.Exists(saved)) {
    // A saved folder that exists but is not recognised is an error and does not fall back to
    // detection. One that has vanished from disk does fall back.
    if (!KnownRemoteScriptsPath(sys, saved)) return Fail(detection::UnknownInstallationPath(saved));
    folder = saved;
  } else {
    auto installs = detection::FindAbletonInstalls(sys);
    // Having no Live installed is a normal outcome here, so it is returned as a value and not as
    // an error.
    if (installs.empty()) return std::string("no_ableton_path");
    folder = installs.front().remote_scripts_path;
    // The record is a copy of the loaded settings, so saving it keeps the other keys.
    record["ableton_path"] = folder;
    // An unreadable settings file is never replaced here; a failed save changes nothing.
    if (readable && config.save) (void)config.save(record);
  }
  std::string target = JoinPath(folder, "Velarion_Controller");
  std::string installed = ReadScriptVersion(sys, target);
  auto source = res.Resolve(sys, "Velarion_Controller", "daw-plugins/ableton/Velarion_Controller");
  if (!source.ok()) return Fail(source.error());
  std::string shipped = ReadScriptVersion(sys, *source);
  if (shipped.empty()) return Fail("Bundled Remote Script has no VERSION");
  // The versions are compared as text for equality, not order: installed 1.2.6 against shipped
  // 1.2.5 also leads to a copy.
  if (installed == shipped) return "up_to_date:" + shipped;
  if (Status st = CreateTarget(target); !st.ok()) return Fail(st.error());
  if (Status st = CopyDirRecursive(*source, target); !st.ok())
    return Fail("Failed to copy Remote Script: " + st.error());
  // The copy just overlays files, so bytecode cached from the replaced sources would otherwise
  // stay in the folder.
  PurgePythonCache(target);
  // The installed version was read before the copy, so it still tells a first install from an
  // update.
  return (installed.empty() ? "installed:" : "updated:") + shipped;
}

Status InstallM4lVstBridge(const SystemView& sys, const ResourceLocator& res, const std::string& user_library_path) {
  if (!Listed(detection::FindAbletonInstalls(sys), user_library_path, &detection::AbletonInstall::user_library_path)) {
    return Fail(detection::UnknownInstallationPath(user_library_path));
  }
  std::string target = JoinPath(user_library_path, "Presets/Audio Effects/Max Audio Effect");
  auto source = res.Resolve(sys, "Velarion_M4L_VST", "daw-plugins/ableton/Velarion_M4L_VST");
  if (!source.ok()) return Fail(source.error());
  if (Status st = CreateTarget(target); !st.ok()) return st;
  const std::string device = "Velarion_VST.amxd";
  // The device file is required and is checked before any file is copied.
  if (!sys.Exists(JoinPath(*source, device))) return Fail(device + " not found in " + *source);
  for (const std::string& name : {device, std::string("vst_bridge.js")}) {
    std::string from = JoinPath(*source, name);
    // vst_bridge.js may be absent from the resources, and then the device is installed without it.
    if (name != device && !sys.Exists(from)) continue;
    if (Status st = ReplaceFile(from, JoinPath(target, name)); !st.ok()) {
      return Fail("Failed to copy " + name + ": " + st.error());
    }
  }
  return Status::Ok();
}

Status InstallFlScript(const SystemView& sys, const ResourceLocator& res, const std::string& script_dir) {
  if (!Listed(detection::DetectFlStudio(sys), script_dir, &detection::FlStudioInstall::script_dir)) {
    return Fail(detection::UnknownInstallationPath(script_dir));
  }
  std::string target = JoinPath(script_dir, "Velarion");
  auto source = res.Resolve(sys, "Velarion_FL", "daw-plugins/flstudio/controller_script");
  if (!source.ok()) return Fail(source.error());
  std::string script = JoinPath(*source, "device_Velarion.py");
  // Resolve was asked for the folder alone, so the script is checked here, before the target
  // folder is created.
  if (!sys.Exists(script)) return Fail("device_Velarion.py not found in " + *source);
  if (Status st = CreateTarget(target); !st.ok()) return st;
  std::string installed = JoinPath(target, "device_Velarion.py");
  if (Status st = ReplaceFile(script, installed); !st.ok())
    return Fail("Failed to copy controller script: " + st.error());
  if (!sys.Exists(installed)) {
    return Fail("Installation verification failed: device_Velarion.py not found in target");
  }
  return Status::Ok();
}

Status InstallFlBridge(const SystemView& sys, const ResourceLocator& res, const std::string& install_path) {
  if (!Listed(detection::DetectFlStudio(sys), install_path, &detection::FlStudioInstall::install_path)) {
    return Fail(detection::UnknownInstallationPath(install_path));
  }
  std::string target = JoinPath(install_path, "Plugins/Fruity/Effects/Velarion AI Bridge");
  // The staged layout (the DLL in the folder), then the plug-in's own build layout.
  auto first =
      res.Resolve(sys, "Velarion_FL_Bridge", "daw-plugins/flstudio/native_plugin/build/bin/Release", kBridgeFile);
  // Here the DLL and Plugin.nfo lie side by side in the resolved folder.
  if (first.ok()) return CopyBridgeFiles(sys, JoinPath(*first, kBridgeFile), JoinPath(*first, "Plugin.nfo"), target);
  const std::string built = std::string("build/bin/Release/") + kBridgeFile;
  auto second = res.Resolve(sys, "Velarion_FL_Bridge", "daw-plugins/flstudio/native_plugin", built);
  // In this layout the DLL lies under build/bin/Release while Plugin.nfo stays at the top of the
  // folder. CopyBridgeFiles takes the last part of the DLL's path, so the installed name is the
  // same either way.
  if (second.ok()) return CopyBridgeFiles(sys, JoinPath(*second, built), JoinPath(*second, "Plugin.nfo"), target);
  // The first search's error is the one shown.
  return Fail(first.error() + ". Build the bridge (the velarion_stage_fl_bridge target, with mingw-w64) or put it in " +
              "Velarion_FL_Bridge of the folder VELARION_RESOURCE_DIR names.");
}

Status InstallReaperExtension(const SystemView& sys, const ResourceLocator& res, const std::string& resource_path) {
  auto found = detection::DetectReaper(sys);
  if (!Listed(found, resource_path, &detection::ReaperInstall::resource_path)) {
    return Fail(detection::UnknownInstallationPath(resource_path));
  }
  // Reading found is valid here because the check above passes only when detection succeeded. One
  // native record with this resource path is enough to choose the Linux library.
  bool native = std::any_of(found->begin(), found->end(), [&](const detection::ReaperInstall& r) {
    return r.resource_path == resource_path && r.native;
  });
  const std::string file = native ? kReaperLinuxExtensionFile : kReaperWindowsExtensionFile;
  std::string target = JoinPath(resource_path, "UserPlugins");
  // Passing the file name makes the search skip a folder that holds just the other platform's
  // library.
  auto source = res.Resolve(sys, "reaper_velarion", "daw-plugins/reaper/native_extension/build/bin/Release", file);
  if (!source.ok()) return Fail(source.error());
  std::string shipped = JoinPath(*source, file);
  if (Status st = CreateTarget(target); !st.ok()) return st;
  std::string installed = JoinPath(target, file);
  // A current copy is left alone: REAPER may have it loaded, and nothing needs writing.
  if (SameContent(shipped, installed)) return Status::Ok();
  if (Status st = ReplaceFile(shipped, installed); !st.ok())
    return Fail("Failed to copy REAPER extension: " + st.error());
  return Status::Ok();
}

}  // namespace velarion::desktop::installer
