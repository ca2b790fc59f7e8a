/*
 * Converts the settings record to and from JSON and keeps it in config.json. Load checks the text
 * for UTF-8, parses it, decodes it and expands "~" in the path settings. Save seals the API key in
 * a copy of the record and then writes the encoded copy. Load does not unseal the key, so a loaded
 * record can go straight back to Save, which knows a sealed key by its prefix and leaves it alone.
 */
#include "settings/config.h"

#include <sys/stat.h>

#include <array>

#include "system/files.h"

namespace velarion::desktop {
namespace {

using StringField = std::optional<std::string> VelarionConfig::*;

struct StringKey {
  const char* name;
  StringField field;
};

// Lets DecodeConfig treat the optional strings by one rule through member pointers. A new string
// setting needs a row here and a put in EncodeConfig, or it is lost on the next load or save.
const std::array<StringKey, 6> kStringKeys{{
    {"anthropic_api_key", &VelarionConfig::anthropic_api_key},
    {"ableton_path", &VelarionConfig::ableton_path},
    {"selected_daw", &VelarionConfig::selected_daw},
    {"project_path", &VelarionConfig::project_path},
    {"go_binary_path", &VelarionConfig::go_binary_path},
    {"app_mode", &VelarionConfig::app_mode},
}};

// Adds a file position to a decoding error: the recorded end of the member `key` when it is found,
// otherwise the end of the document. Without a document the message is returned bare.
std::string Positioned(const std::string& message, const JsonDocument* doc, const std::string& key) {
  if (!doc) return message;
  if (!key.empty()) {
    for (const auto& [name, pos] : doc->member_ends) {
      if (name == key) return AtPosition(message, pos);
    }
  }
  return AtPosition(message, doc->end);
}

}  // namespace

Result<VelarionConfig> DecodeConfig(const Json& value, const JsonDocument* doc) {
  if (!value.is_object()) return Fail(Positioned(InvalidType(value, "struct VelarionConfig"), doc, ""));
  VelarionConfig config;
  bool have_first_run = false;
  // Members in document order, so the first bad one is the one reported.
  for (const auto& [key, v] : value.items()) {
    if (key == "first_run_complete") {
      if (!v.is_boolean()) return Fail(Positioned(InvalidType(v, "a boolean"), doc, key));
      config.first_run_complete = v.get<bool>();
      // The field defaults to false, so this flag is what tells a stored false from a missing key.
      have_first_run = true;
      continue;
    }
    for (const auto& sk : kStringKeys) {
      if (key != sk.name) continue;
      if (v.is_null()) {
        config.*(sk.field) = std::nullopt;
      } else if (v.is_string()) {
        config.*(sk.field) = v.get<std::string>();
      } else {
        return Fail(Positioned(InvalidType(v, "a string"), doc, key));
      }
    }
  }
  // Tested after the loop, so a member of the wrong type is reported ahead of the missing field.
  if (!have_first_run) return Fail(Positioned("missing field `first_run_complete`", doc, ""));
  return config;
}

Json EncodeConfig(const VelarionConfig& config) {
  Json out = Json::object();
  auto put = [&](const char* name, const std::optional<std::string>& v) { out[name] = v ? Json(*v) : Json(nullptr); };
  put("anthropic_api_key", config.anthropic_api_key);
  put("ableton_path", config.ableton_path);
  out["first_run_complete"] = config.first_run_complete;
  put("selected_daw", config.selected_daw);
  put("project_path", config.project_path);
  put("go_binary_path", config.go_binary_path);
  put("app_mode", config.app_mode);
  return out;
}

// The replace handler puts U+FFFD in place of invalid UTF-8 in a string, where the default handler
// would make dump throw.
std::string PrettyJson(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

Result<VelarionConfig> ConfigStore::Load() const {
  auto path = folder_.Path("config.json");
  if (!path) return Fail(path.error());
  struct stat st {};
  if (stat(path->c_str(), &st) != 0) return VelarionConfig{};
  auto text = ReadWholeFile(*path);
  if (!text) return Fail(text.error());
  if (!IsValidUtf8(*text)) return Fail("stream did not contain valid UTF-8");
  auto doc = ReadJson(*text);
  if (!doc) return Fail(doc.error());
  auto config = DecodeConfig(doc->value, &*doc);
  if (!config) return config;
  // A path edited into the file by hand (or kept from before paths were written out) may
  // begin with "~", which every reader takes as the home folder, as set_config does.
  if (auto home = folder_.Home()) {
    // The pointers reach into `config`, so the expansion changes the returned record and not the
    // file. Unset paths are skipped; `**kept` goes through the pointer and then the optional.
    for (std::optional<std::string>* kept : {&config->ableton_path, &config->project_path, &config->go_binary_path}) {
      if (*kept) **kept = ExpandHome(**kept, *home);
    }
  }
  return config;
}

Status ConfigStore::Save(const VelarionConfig& config) const {
  // Sealing works on a copy, so the caller's record keeps the key as it was given.
  VelarionConfig stored = config;
  // An empty key is stored as it is, and a sealed one must not be sealed again, since one Unseal
  // would then yield sealed text.
  if (stored.anthropic_api_key && !stored.anthropic_api_key->empty() && !Sealer::IsSealed(*stored.anthropic_api_key)) {
    auto sealed = sealer_.Seal(*stored.anthropic_api_key);
    if (!sealed) return Fail("Could not seal the API key: " + sealed.error());
    stored.anthropic_api_key = *sealed;
  }
  // Comes after sealing, so a key that can't be sealed leaves config.json untouched.
  if (auto made = folder_.Ensure(); !made) return made;
  auto path = folder_.Path("config.json");
  if (!path) return Fail(path.error());
  return WriteFileAtomic(*path, PrettyJson(EncodeConfig(stored)));
}

}  // namespace velarion::desktop
