/*
 * Builds the table of DAW set-up commands, fitting typed detection, MIDI and installer functions
 * to one body signature: JSON arguments in, JSON value or error text out. IntegrationCommands puts
 * the view and dependencies behind shared pointers that the row lambdas capture, so the rows stay
 * usable after it returns. A body that takes a path reads it with Arg, expands it against the
 * view's home, calls the worker and converts the result. Error text from a worker is passed on
 * unchanged. Resources and MIDI ports are looked up when a body runs, not when the table is built.
 */
#include "installer/commands.h"

#include <unistd.h>

#include <climits>

#include "detection/detection.h"
#include "detection/launch.h"
#include "system/files.h"

namespace velarion::desktop::installer {
namespace {

using Json = nlohmann::ordered_json;
using Args = nlohmann::json;

// readlink writes no terminator, so the string is built from the returned length. A failed call
// returns -1 and gives an empty path.
std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The dispatcher has checked the keys already; a body called directly still refuses bad
// arguments with the dispatcher's wording rather than throwing.
Result<std::string> Arg(const Args& args, const std::string& command, const std::string& key) {
  // A number passed as `installPath` to launch_ableton gives "invalid args `installPath` for
  // command `launch_ableton`: invalid type: number, expected a string".
  auto reject = [&](const std::string& reason) {
    return Fail("invalid args `" + key + "` for command `" + command + "`: " + reason);
  };
  // Arguments that are not an object, such as null or an array, are reported as a missing key.
  // This test must come before at(), which would throw.
  if (!args.is_object() || !args.contains(key)) return reject("command " + command + " missing required key " + key);
  const auto& v = args.at(key);
  if (!v.is_string()) return reject(std::string("invalid type: ") + v.type_name() + ", expected a string");
  return v.get<std::string>();
}

// Success carries no data, so it becomes an explicit JSON null.
Result<Json> NullOr(const Status& st) {
  if (!st.ok()) return Fail(st.error());
  return Json(nullptr);
}

// Only a failed Result becomes an error; an empty vector is a success and is converted like any
// other.
template <typename T>
Result<Json> ListOr(const Result<std::vector<T>>& found) {
  if (!found.ok()) return Fail(found.error());
  return detection::ToJson(*found);
}

}  // namespace

IntegrationDeps DefaultIntegrationDeps() {
  IntegrationDeps deps;
#if defined(VELARION_DEVELOPER_BUILD) && VELARION_DEVELOPER_BUILD
  // Needs the macro to be both defined and non-zero, so a build that defines it as 0 keeps the
  // default of false.
  deps.developer_build = true;
#endif
#ifdef VELARION_SOURCE_DIR
  deps.source_dir = VELARION_SOURCE_DIR;
#endif
  return deps;
}

std::vector<CommandRow> IntegrationCommands(system::SystemView sys, IntegrationDeps deps) {
  // Must run before deps is moved into the shared copy below, since the resource lookup and the
  // loopback both read exe_path from there. A path given by the caller wins.
  if (deps.exe_path.empty()) deps.exe_path = SelfExe();
  auto shared = std::make_shared<IntegrationDeps>(std::move(deps));
  auto view = std::make_shared<const system::SystemView>(std::move(sys));
  auto resources = [view, shared] {
    return LocateResources(*view, shared->exe_path, shared->developer_build, shared->source_dir);
  };
  // An injected MidiSystem is reused by each call; otherwise each call makes one from the view's
  // environment. The returned pointer lives until the calling expression ends, which keeps
  // `*midi()` valid while a check runs.
  auto midi = [view, shared] {
    return shared->midi
               ? shared->midi
               : velarion::midi::MidiSystemFromEnvironment([view](const std::string& name) { return view->Env(name); });
  };

  // A command taking one path, as the user typed it ("~" is their home), answering null or
  // an error.
  auto with_path = [view](std::string name, std::string key, std::function<Status(const std::string&)> run) {
    // The name and key are copied, not moved, because the body captures them again for its error
    // text.
    CommandRow row{name, {key}, nullptr};
    row.body = [view, name, key, run](const Args& args) -> Result<Json> {
      auto value = Arg(args, name, key);
      if (!value.ok()) return Fail(value.error());
      return NullOr(run(ExpandHome(*value, view->Home())));
    };
    return row;
  };

  std::vector<CommandRow> rows;
  rows.push_back({"detect_ableton", {}, [view](const Args&) { return ListOr(detection::DetectAbleton(*view)); }});
  rows.push_back({"detect_flstudio", {}, [view](const Args&) { return ListOr(detection::DetectFlStudio(*view)); }});
  rows.push_back({"detect_reaper", {}, [view](const Args&) { return ListOr(detection::DetectReaper(*view)); }});
  // Written out rather than built by with_path, because it answers with a validation record
  // instead of null.
  rows.push_back({"validate_ableton_path", {"path"}, [view](const Args& args) -> Result<Json> {
                    auto path = Arg(args, "validate_ableton_path", "path");
                    if (!path.ok()) return Fail(path.error());
                    return detection::ToJson(detection::ValidateAbletonPath(*view, ExpandHome(*path, view->Home())));
                  }});
  rows.push_back(with_path("launch_ableton", "installPath",
                           [view](const std::string& p) { return detection::LaunchAbleton(*view, p); }));
  rows.push_back(with_path("launch_flstudio", "installPath",
                           [view](const std::string& p) { return detection::LaunchFlStudio(*view, p); }));
  rows.push_back(with_path("launch_reaper", "installPath",
                           [view](const std::string& p) { return detection::LaunchReaper(*view, p); }));
  // The argument names a DAW and is not a path, so no home expansion is applied.
  rows.push_back({"focus_daw_window", {"daw"}, [view](const Args& args) -> Result<Json> {
                    auto daw = Arg(args, "focus_daw_window", "daw");
                    if (!daw.ok()) return Fail(daw.error());
                    auto text = detection::FocusDawWindow(*view, *daw);
                    if (!text.ok()) return Fail(text.error());
                    return Json(*text);
                  }});
  rows.push_back({"check_midi_services", {}, [midi](const Args&) -> Result<Json> {
                    auto ok = CheckMidiServices(*midi());
                    if (!ok.ok()) return Fail(ok.error());
                    return Json(*ok);
                  }});
  rows.push_back({"create_midi_loopback", {}, [midi, shared](const Args&) -> Result<Json> {
                    auto ok = CreateMidiLoopback(*midi(), shared->exe_path, shared->midi_times);
                    if (!ok.ok()) return Fail(ok.error());
                    return Json(*ok);
                  }});
  // There is no error branch: whatever the check returns becomes the JSON answer directly.
  rows.push_back(
      {"verify_fl_midi_ports", {}, [midi](const Args&) -> Result<Json> { return Json(VerifyFlMidiPorts(*midi())); }});
  rows.push_back({"verify_fl_connection", {}, [midi, shared](const Args&) -> Result<Json> {
                    auto ok = VerifyFlConnection(*midi(), shared->midi_times);
                    if (!ok.ok()) return Fail(ok.error());
                    return Json(*ok);
                  }});
  // resources() is called only once the argument has been accepted, so a bad argument ends the
  // command before any lookup.
  rows.push_back(with_path("install_remote_script", "remoteScriptsPath", [view, resources](const std::string& p) {
    return InstallRemoteScript(*view, resources(), p);
  }));
  rows.push_back({"ensure_remote_script", {}, [view, resources, shared](const Args&) -> Result<Json> {
                    auto text = EnsureRemoteScript(*view, resources(), shared->config);
                    if (!text.ok()) return Fail(text.error());
                    return Json(*text);
                  }});
  rows.push_back(with_path("install_m4l_vst_bridge", "userLibraryPath", [view, resources](const std::string& p) {
    return InstallM4lVstBridge(*view, resources(), p);
  }));
  rows.push_back(with_path("install_fl_script", "scriptDir",
                           [view, resources](const std::string& p) { return InstallFlScript(*view, resources(), p); }));
  rows.push_back(with_path("install_fl_bridge", "installPath",
                           [view, resources](const std::string& p) { return InstallFlBridge(*view, resources(), p); }));
  rows.push_back(with_path("install_reaper_extension", "resourcePath", [view, resources](const std::string& p) {
    return InstallReaperExtension(*view, resources(), p);
  }));
  return rows;
}

}  // namespace velarion::desktop::installer
