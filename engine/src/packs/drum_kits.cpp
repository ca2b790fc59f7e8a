#include "packs/drum_kits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/platform.h"
#include "common/text.h"
#include "packs/embedded_files.h"

namespace velarion::packs {
namespace {

// "clap" shares the snare's note on purpose: most drum maps and pads put both on 38.
const std::vector<GMNoteRow> kNotes = {
    {"kick", 36},    {"snare", 38},    {"clap", 38},     {"hihat", 42},  {"hat_closed", 42}, {"hat_open", 46},
    {"cowbell", 56}, {"conga_hi", 62}, {"conga_lo", 64}, {"tom_hi", 50}, {"tom_mid", 47},    {"tom_lo", 45},
    {"crash", 49},   {"ride", 51},     {"rimshot", 37},  {"rim", 37},    {"perc", 75},       {"shaker", 70},
};

struct KitSound {
  const char* sound;
  const char* file;
};

struct Kit {
  const char* name;
  std::vector<KitSound> sounds;
};

// "hihat" is the everyday name for the closed hat, so both lead to the same file. The lofi
// kit's vinyl_noise.wav is a bed for arrangements, not a hit, and no sound leads to it.
const std::vector<Kit> kKits = {
    {"808",
     {{"kick", "kick.wav"},
      {"snare", "snare.wav"},
      {"clap", "clap.wav"},
      {"hihat", "hat_closed.wav"},
      {"hat_closed", "hat_closed.wav"},
      {"hat_open", "hat_open.wav"},
      {"cowbell", "cowbell.wav"},
      {"conga_hi", "conga_hi.wav"},
      {"conga_lo", "conga_lo.wav"}}},
    {"lofi",
     {{"kick", "kick.wav"},
      {"snare", "snare.wav"},
      {"clap", "clap.wav"},
      {"hihat", "hat_closed.wav"},
      {"hat_closed", "hat_closed.wav"},
      {"hat_open", "hat_open.wav"},
      {"rim", "rim.wav"},
      {"shaker", "shaker.wav"}}},
    {"boombap",
     {{"kick", "kick.wav"},
      {"snare", "snare.wav"},
      {"clap", "clap.wav"},
      {"hihat", "hat_closed.wav"},
      {"hat_closed", "hat_closed.wav"},
      {"hat_open", "hat_open.wav"},
      {"shaker", "shaker.wav"},
      {"perc", "perc.wav"},
      {"tom_lo", "tom_lo.wav"}}},
};

// The pointer leads into the constant table, so it stays valid after the call; nullptr means no
// kit has that name.
const Kit* FindKit(std::string_view name) {
  for (const Kit& kit : kKits) {
    if (name == kit.name) return &kit;
  }
  return nullptr;
}

std::string SysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Creates `dir` and its missing parents (mode 0700), then makes sure `dir` itself is a real
// folder of this user that nobody else can enter. Existing parents keep their modes: they
// may be the user's own choices (the home folder, ~/.velarion with the state store).
Status MakePrivateDir(const std::string& dir) {
  // Starts at 1 so that a leading slash is not taken for a folder to make. "/a/b" stops at 2 and
  // at 4, making "/a" and then "/a/b".
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string prefix = dir.substr(0, at);
    // EEXIST also comes back for a plain file or a link. As a parent, a plain file makes the next
    // mkdir fail; as `dir` itself, it is caught by the checks below.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Error(SysError("mkdir", prefix, errno));
  }
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder fails the folder test instead of
  // passing as its target.
  if (::lstat(dir.c_str(), &st) != 0) return Error(SysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a folder", dir);
  if (st.st_uid != ::geteuid()) return Errorf("{} belongs to another user", dir);
  // An existing folder may be wider than 0700, and the umask may have narrowed a new one. The mask
  // 07777 also brings in the set-id and sticky bits, so those are cleared too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Error(SysError("chmod", dir, errno));
  return Status::Ok();
}

// Writes under a unique temporary name in the same folder and renames over `path`, which
// replaces whatever is there (a stale copy, a link) without writing through it.
Status WriteFileReplacing(const std::string& path, std::string_view data) {
  // The temporary file must share the target's folder because rename works only within one file
  // system. "/d/808/kick.wav" gives the template "/d/808/.incoming-kick.wav.XXXXXX".
  size_t slash = path.rfind('/');
  std::string tmpl = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".incoming-" +
                     (slash == std::string::npos ? path : path.substr(slash + 1)) + ".XXXXXX";
  // mkostemp writes the chosen name back into `tmpl`, so the later unlink and rename use the real
  // name.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error(SysError("create", tmpl, errno));
  auto fail = [&](std::string_view op) {
    // Saved first, since close and unlink may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Status(Error(SysError(op, op == "rename" ? path : tmpl, err)));
  };
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked, so `off` carries the progress and the next round
    // sends the remainder.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  // mkostemp creates the file with mode 0600. The wider mode is set while the name is still
  // temporary, and fchmod ignores the umask.
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  // Some file systems report a failed write only at close, so this result decides whether the
  // rename may go ahead. `fail` is not used from here on because it would close `fd` a second
  // time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Error(SysError("close", tmpl, err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Error(SysError("rename", path, err));
  }
  return Status::Ok();
}

// Adds a slash only where one is needed: "/a" and "/a/" both give "/a/b" for "b", and an empty
// `dir` gives "b" alone.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::optional<int> GMNote(std::string_view sound) {
  for (const GMNoteRow& row : kNotes) {
    if (sound == row.sound) return row.note;
  }
  return std::nullopt;
}

const std::vector<GMNoteRow>& GMNoteTable() { return kNotes; }

std::vector<std::string> KitNames() {
  std::vector<std::string> names;
  for (const Kit& kit : kKits) names.emplace_back(kit.name);
  return names;
}

std::optional<std::vector<std::string>> KitSounds(std::string_view kit) {
  const Kit* k = FindKit(kit);
  if (!k) return std::nullopt;
  std::vector<std::string> sounds;
  for (const KitSound& s : k->sounds) sounds.emplace_back(s.sound);
  return sounds;
}

std::optional<std::string> KitSampleFile(std::string_view kit, std::string_view sound) {
  const Kit* k = FindKit(kit);
  if (!k) return std::nullopt;
  for (const KitSound& s : k->sounds) {
    if (sound == s.sound) return std::string(s.file);
  }
  return std::nullopt;
}

// The view points straight at the compiled-in bytes, so nothing is copied; the path must match in
// full.
std::optional<std::string_view> EmbeddedFile(std::string_view path) {
  for (size_t i = 0; i < embedded::kFileCount; ++i) {
    if (path == embedded::kFiles[i].path) return std::string_view(embedded::kFiles[i].data, embedded::kFiles[i].size);
  }
  return std::nullopt;
}

std::vector<std::string> EmbeddedPaths() {
  std::vector<std::string> paths;
  for (size_t i = 0; i < embedded::kFileCount; ++i) paths.emplace_back(embedded::kFiles[i].path);
  return paths;
}

Result<std::string> DefaultDrumSampleFolder() {
  auto home = platform::HomeDir();
  if (!home.ok()) return home.error().Wrap("drum sample folder");
  return JoinPath(*home, ".velarion/drums");
}

Result<ExtractedSample> ExtractDrumSampleFromKit(const std::string& kit, const std::string& sound,
                                                 const std::string& destination) {
  const Kit* k = FindKit(kit);
  if (!k) return Errorf("unknown drum kit {} (available: 808, lofi, boombap)", Quote(kit));
  auto file = KitSampleFile(kit, sound);
  if (!file) {
    std::string list;
    // Lists the kit's sounds in table order, separated by spaces, for the error message.
    for (const KitSound& s : k->sounds) {
      if (!list.empty()) list += ' ';
      list += s.sound;
    }
    return Errorf("unknown drum sound {} in kit {} (available: [{}])", Quote(sound), Quote(kit), list);
  }
  auto note = GMNote(sound);
  if (!note) return Errorf("no GM note for {}", Quote(sound));

  std::string embedded_path = "drums/" + kit + "/" + *file;
  auto data = EmbeddedFile(embedded_path);
  if (!data) return Errorf("reading embedded {}: file does not exist", embedded_path);

  // Without this check JoinPath would return the bare kit name, and the sample would land under
  // the current working folder.
  if (destination.empty()) return Error("drum sample folder is empty");
  std::string folder = JoinPath(destination, kit);
  // Both calls are needed: the second sees `destination` only as an existing parent, whose mode
  // and owner it does not check.
  if (auto st = MakePrivateDir(destination); !st.ok()) return st.error();
  if (auto st = MakePrivateDir(folder); !st.ok()) return st.error();
  std::string path = JoinPath(folder, *file);
  if (auto st = WriteFileReplacing(path, *data); !st.ok()) return st.error();
  return ExtractedSample{path, *note};
}

}  // namespace velarion::packs
