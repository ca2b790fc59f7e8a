// Drum kits on REAPER: one ReaSamplOmatic5000 per sound, each holding one sample and
// answering one MIDI note, added to a track the caller names.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/reaper/adapter.h"
#include "common/steps.h"
#include "common/text.h"
#include "packs/drum_kits.h"

namespace velarion::adapters::reaper {
namespace {

constexpr const char* kSampler = "ReaSamplOmatic5000";
// The sampler's parameters for the lowest and highest note it answers.
constexpr int64_t kNoteRangeStart = 3;
constexpr int64_t kNoteRangeEnd = 4;
constexpr int kFirstFreeNote = 60;  // for custom sounds without a General MIDI note

// What REAPER can load into a sampler; anything else is most likely a mistake in the
// arguments and would only fail later, inside the user's project.
constexpr const char* kAudioExtensions[] = {".wav", ".wave", ".aif", ".aiff", ".flac", ".mp3", ".ogg", ".opus", ".wv"};

// REAPER takes forward slashes on every platform; Windows paths arrive with backslashes.
std::string ForwardSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The tool's arguments name these files, so they are checked here before REAPER sees them.
Status CheckSampleFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errorf("sample file {}: {}", Quote(path), std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Errorf("sample file {} is not a regular file", Quote(path));
  std::string lower = AsciiLower(path);
  for (const char* ext : kAudioExtensions) {
    std::string_view e(ext);
    if (lower.size() > e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return Status::Ok();
  }
  return Errorf("sample file {} is not an audio file (.wav, .aif, .aiff, .flac, .mp3, .ogg, .opus, .wv)", Quote(path));
}

// A kit that stopped part-way says which sounds are in place before it, and which were
// not attempted after it.
Error Stopped(const Error& err, const Json& loaded, const std::vector<std::string>& not_attempted) {
  std::vector<std::string> done;
  for (const auto& e : loaded) done.push_back(e.value("sound", std::string()));
  std::string text = err.text();
  if (!done.empty()) text += "; sounds loaded before it: " + JoinSteps(done);
  if (!not_attempted.empty()) text += "; sounds not attempted: " + JoinSteps(not_attempted);
  return Error(std::move(text));
}

// Sounds without a General MIDI note take the notes from 60 up, one each: a custom kit
// holds no more sounds than there are notes left up to 127.
constexpr size_t kMaxCustomSounds = 127 - kFirstFreeNote + 1;

// The kit's answer: every sound loaded, or those loaded and those not (with why) as a
// partial result; none loaded fails, naming each sound and why.
Result<Json> Loaded(Json entries, const Json& skipped, const std::string& what, int64_t track) {
  std::string missing;
  for (const auto& e : skipped) {
    missing += fmt::format("{}{} ({})", missing.empty() ? "" : ", ", e.value("sound", std::string()),
                           e.value("reason", std::string()));
  }
  if (entries.empty()) {
    if (skipped.empty()) return Errorf("no {} to load onto track {}", what, track);
    return Errorf("no {} loaded onto track {}: {}", what, track, missing);
  }
  const size_t n = entries.size();
  if (skipped.empty()) {
    return Json{{"status", "ok"},
                {"loaded", std::move(entries)},
                {"message", fmt::format("Loaded {} {} onto track {}", n, what, track)}};
  }
  return Json{{"status", "partial"},
              {"loaded", std::move(entries)},
              {"not_loaded", skipped},
              {"message", fmt::format("Loaded {} of {} {} onto track {}; not loaded: {}", n, n + skipped.size(), what,
                                      track, missing)}};
}

}  // namespace

Result<int64_t> Adapter::LoadSampler(const ContextPtr& ctx, int64_t track, const std::string& sound,
                                     const std::string& path, int note) {
  auto added =
      tcp_.SendCommand(ctx, "load_device", {{"track_index", track}, {"uri", kSampler}}, AcknowledgementReply());
  if (!added.ok()) {
    return Errorf("adding RS5K for {}: {}; its sample and note range not attempted", sound, added.error().text());
  }
  // Without the sampler's place every later step would land on somebody else's plug-in.
  const Json* at = Find(*added, "fx_index");
  if (!at || !at->is_number()) {
    return Errorf("adding RS5K for {}: REAPER added a sampler but did not say where; nothing else was changed", sound);
  }
  int64_t fx = GetInt(*added, "fx_index");
  if (auto st = Send(ctx, "load_sample", {{"track_index", track}, {"fx_index", fx}, {"path", path}}); !st.ok()) {
    return Errorf("loading sample for {} into the sampler added before it (FX {}): {}; its note range not attempted",
                  sound, fx, st.text());
  }
  // Both ends of the note range on the same note, so this instance plays for it alone;
  // without them it plays on every note, which is not the kit that was asked for.
  double value = note / 127.0;
  for (int64_t param : {kNoteRangeStart, kNoteRangeEnd}) {
    if (auto st = Send(ctx, "set_device_parameter",
                       {{"track_index", track}, {"device_index", fx}, {"param_index", param}, {"value", value}});
        !st.ok()) {
      return param == kNoteRangeStart
                 ? Errorf(
                       "setting the note range of {} (its sample was loaded before it): {}; the range's end not "
                       "attempted",
                       sound, st.text())
                 : Errorf(
                       "setting the end of the note range of {} (its sample and the range's start went in before "
                       "it): {}",
                       sound, st.text());
    }
  }
  return fx;
}

Result<Json> Adapter::LoadBundledDrumKit(const ContextPtr& ctx, int64_t track, const std::vector<std::string>& sounds,
                                         const std::string& kit_in) {
  const std::string kit = kit_in.empty() ? "808" : kit_in;
  Result<std::string> folder =
      drum_folder_.empty() ? packs::DefaultDrumSampleFolder() : Result<std::string>(drum_folder_);
  Json loaded = Json::array(), skipped = Json::array();
  for (size_t i = 0; i < sounds.size(); ++i) {
    const std::string& sound = sounds[i];
    Result<packs::ExtractedSample> sample = folder.ok() ? packs::ExtractDrumSampleFromKit(kit, sound, *folder)
                                                        : Result<packs::ExtractedSample>(folder.error());
    if (!sample.ok()) {
      logger_->Warn("skip drum sound", {{"sound", sound}, {"err", sample.error()}});
      skipped.push_back({{"sound", sound}, {"reason", sample.error().text()}});
      continue;
    }
    auto fx = LoadSampler(ctx, track, sound, ForwardSlashes(sample->path), sample->note);
    if (!fx.ok())
      return Stopped(fx.error(), loaded, {sounds.begin() + static_cast<std::ptrdiff_t>(i) + 1, sounds.end()});
    loaded.push_back({{"sound", sound}, {"note", sample->note}, {"fx_index", *fx}});
  }
  return Loaded(std::move(loaded), skipped, "drum sounds", track);
}

Result<Json> Adapter::LoadCustomDrumKit(const ContextPtr& ctx, int64_t track, const Json& kit) {
  if (kit.is_object() && kit.size() > kMaxCustomSounds) {
    return Errorf(
        "a custom drum kit holds at most {} sounds (MIDI notes {}-127 for sounds without a General MIDI "
        "note), got {}; nothing was loaded",
        kMaxCustomSounds, kFirstFreeNote, kit.size());
  }
  Json loaded = Json::array(), skipped = Json::array();
  if (kit.is_object()) {
    for (const auto& [sound, value] : kit.items()) {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        skipped.push_back({{"sound", sound}, {"reason", "no sample file named"}});
        continue;
      }
      const std::string& given = value.get_ref<const std::string&>();
      if (auto st = CheckSampleFile(given); !st.ok()) {
        logger_->Warn("skip drum sound", {{"sound", sound}, {"err", st.error()}});
        skipped.push_back({{"sound", sound}, {"reason", st.error().text()}});
        continue;
      }
      int note = packs::GMNote(sound).value_or(kFirstFreeNote + static_cast<int>(loaded.size()));
      std::string path = ForwardSlashes(given);
      auto fx = LoadSampler(ctx, track, sound, path, note);
      if (!fx.ok()) {
        std::vector<std::string> rest;
        bool after = false;
        for (const auto& later : kit.items()) {
          if (after) rest.push_back(later.key());
          after = after || later.key() == sound;
        }
        return Stopped(fx.error(), loaded, rest);
      }
      loaded.push_back({{"sound", sound}, {"note", note}, {"fx_index", *fx}, {"path", path}});
    }
  }
  return Loaded(std::move(loaded), skipped, "custom drum samples", track);
}

}  // namespace velarion::adapters::reaper
