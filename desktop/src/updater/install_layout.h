#pragma once
// An installation that can replace itself:
//
//   <root>/versions/<version>/bin/velarion_app, bin/velarion-go, share/velarion/…
//   <root>/current -> versions/<version>
//
// A new release is a .tar.gz of one version folder. It is unpacked beside the others as
// `<version>.partial`, renamed into place, and `current` is switched to it with one rename.

#include <string>
#include <vector>

#include "system/result.h"

namespace velarion::desktop::updater {

struct InstallLayout {
  std::string root;
  std::string versions;        // <root>/versions
  std::string running_folder;  // the version folder the program runs from
};

// The layout around `exe_path` (the program's real path, as /proc/self/exe names it), or the
// reason this installation cannot replace itself.
Result<InstallLayout> DetectLayout(const std::string& exe_path);

// The version folder `current` names: what a restart will run, which is ahead of the running
// program once an update is installed. Empty when `current` leads nowhere in `versions`.
std::string InstalledVersion(const InstallLayout& layout);

// Where a restart runs the program from: `<root>/current/bin/velarion_app` inside a layout.
std::string CurrentProgram(const InstallLayout& layout);

// Unpacks the .tar.gz readable from `fd` into `dest` (which must not exist). Every entry must
// lie in one top folder, which is stripped; entries with an absolute path or a ".." step,
// links leading out of the folder and special files fail it, and `dest` is removed then.
Status UnpackRelease(int fd, const std::string& dest);

// Installs the unpacked folder `partial` as version `version` and points `current` at it.
// Requires both executables. Answers the name of the version folder `current` named before
// (empty when none). On failure nothing of the installation has changed, except that
// `partial` is removed.
Result<std::string> SwitchToRelease(const InstallLayout& layout, const std::string& partial,
                                    const std::string& version);

// Removes version folders other than `keep` (the new one, the previous one, the running one)
// that rank below `newest`, and leftovers of interrupted installs. Failures are only logged:
// the switch has already happened.
void PruneVersions(const InstallLayout& layout, const std::vector<std::string>& keep, const std::string& newest);

// Removes a file tree; true when nothing is left.
bool RemoveTree(const std::string& path);

}  // namespace velarion::desktop::updater
