#include "tools/targeting.h"

#include "common/text.h"

namespace velarion::tools {
namespace {

bool Even(uint32_t cp) { return cp % 2 == 0; }

// Simple lower-case mapping of one code point over the scripts track names use.
uint32_t LowerRune(uint32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp;
  if ((cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xDE)) return cp + 0x20;
  if (cp >= 0x100 && cp <= 0x12F) return Even(cp) ? cp + 1 : cp;
  if (cp == 0x130) return 'i';
  if (cp >= 0x132 && cp <= 0x137) return Even(cp) ? cp + 1 : cp;
  if (cp >= 0x139 && cp <= 0x148) return Even(cp) ? cp : cp + 1;
  if (cp >= 0x14A && cp <= 0x177) return Even(cp) ? cp + 1 : cp;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x179 && cp <= 0x17E) return Even(cp) ? cp : cp + 1;
  if (cp >= 0x1CD && cp <= 0x1DC) return Even(cp) ? cp : cp + 1;
  if ((cp >= 0x1DE && cp <= 0x1EF) || (cp >= 0x1F8 && cp <= 0x21F) || (cp >= 0x222 && cp <= 0x233)) {
    return Even(cp) ? cp + 1 : cp;
  }
  if (cp == 0x386) return 0x3AC;
  if (cp >= 0x388 && cp <= 0x38A) return cp + 37;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 63;
  if ((cp >= 0x391 && cp <= 0x3A1) || (cp >= 0x3A3 && cp <= 0x3AB)) return cp + 0x20;
  if (cp >= 0x3D8 && cp <= 0x3EF) return Even(cp) ? cp + 1 : cp;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  if ((cp >= 0x460 && cp <= 0x481) || (cp >= 0x48A && cp <= 0x4BF)) return Even(cp) ? cp + 1 : cp;
  if (cp == 0x4C0) return 0x4CF;
  if (cp >= 0x4C1 && cp <= 0x4CE) return Even(cp) ? cp : cp + 1;
  if (cp >= 0x4D0 && cp <= 0x52F) return Even(cp) ? cp + 1 : cp;
  if (cp >= 0x531 && cp <= 0x556) return cp + 0x30;
  if (cp >= 0x10A0 && cp <= 0x10C5) return cp + 0x1C60;
  if ((cp >= 0x1E00 && cp <= 0x1E95) || (cp >= 0x1EA0 && cp <= 0x1EFF)) return Even(cp) ? cp + 1 : cp;
  if (cp == 0x1E9E) return 0xDF;
  if (cp == 0x212A) return 'k';
  if (cp == 0x212B) return 0xE5;
  if (cp >= 0x2160 && cp <= 0x216F) return cp + 0x10;
  if (cp >= 0x24B6 && cp <= 0x24CF) return cp + 0x1A;
  if (cp >= 0xFF21 && cp <= 0xFF3A) return cp + 0x20;
  return cp;
}

uint32_t Decode(std::string_view s, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3:
      return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

void Encode(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A track map's name; absent or not a string is the empty name.
std::string NameOf(const Json& track) { return GetString(track, "name"); }

// Either lower-cased name lies within the other.
bool NamesOverlap(const std::string& a_lower, const std::string& b_lower) {
  return a_lower.find(b_lower) != std::string::npos || b_lower.find(a_lower) != std::string::npos;
}

std::shared_ptr<DAWCommander> CommanderOf(const Session& session) { return session.Commands(); }

}  // namespace

std::string LowerName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t len = Utf8SequenceLength(text.substr(i));
    if (len == 0) {
      out += text[i++];  // an invalid byte is compared as it is
      continue;
    }
    Encode(LowerRune(Decode(text.substr(i), len)), out);
    i += len;
  }
  return out;
}

std::string TrackLabel(const ContextPtr& ctx, const Session& session, int64_t track) {
  std::string label = "Track " + std::to_string(track);
  auto commander = CommanderOf(session);
  if (!commander) return label;
  auto info = commander->GetTrack(ctx, track);
  if (!info.ok()) return label;
  std::string name = NameOf(*info);
  if (name.empty()) return label;
  return label + " (" + name + ")";
}

Result<std::string> TrackLabelBeforeCommand(const ContextPtr& ctx, const Session& session, std::string_view arg,
                                            int64_t track) {
  std::string label = "Track " + std::to_string(track);
  auto commander = CommanderOf(session);
  if (!commander) return label;
  if (auto info = commander->GetTrack(ctx, track); info.ok()) {
    std::string name = NameOf(*info);
    return name.empty() ? label : label + " (" + name + ")";
  }
  auto tracks = commander->GetTracks(ctx);
  if (!tracks.ok() || !tracks->is_array()) return label;
  const auto count = static_cast<int64_t>(tracks->size());
  for (const auto& item : *tracks) {
    const Json* index = Find(item, "index");
    std::optional<double> number = index ? NumberOf(*index) : std::nullopt;
    if (number && TruncToInt64(*number) == track) return label;
  }
  if (track >= 0 && track < count) return label;
  std::string range = count == 0 ? "" : count == 1 ? " (0)" : " (0-" + std::to_string(count - 1) + ")";
  return Error(std::string(arg) + " " + std::to_string(track) + ": the session has " + std::to_string(count) +
               (count == 1 ? " track" : " tracks") + range);
}

int64_t FindTrackByName(const ContextPtr& ctx, const Session& session, const std::string& name) {
  auto commander = CommanderOf(session);
  if (!commander) return -1;
  auto tracks = commander->GetTracks(ctx);
  if (!tracks.ok() || !tracks->is_array()) return -1;
  std::string wanted = LowerName(name);
  for (const auto& track : *tracks) {
    if (!NamesOverlap(LowerName(NameOf(track)), wanted)) continue;
    const Json* index = Find(track, "index");
    if (!index) continue;
    auto number = NumberOf(*index);
    if (!number) continue;
    return TruncToInt64(*number);
  }
  return -1;
}

std::string ValidateTrackTarget(const ContextPtr& ctx, const Session& session, int64_t track,
                                const std::string& expected_name) {
  if (expected_name.empty()) return "";
  auto commander = CommanderOf(session);
  if (!commander) return "";
  auto info = commander->GetTrack(ctx, track);
  // A track that cannot be read never blocks the call: the check is a guard, not a gate.
  if (!info.ok()) return "";
  std::string actual = NameOf(*info);
  if (actual.empty()) return "";
  if (NamesOverlap(LowerName(actual), LowerName(expected_name))) return "";

  std::string head = "Track " + std::to_string(track) + " is " + Quote(actual) + ", not " + Quote(expected_name) + ".";
  int64_t found = FindTrackByName(ctx, session, expected_name);
  if (found >= 0) {
    return head + " Did you mean track " + std::to_string(found) + "? Call get_tracks to verify current layout.";
  }
  return head + " Call get_tracks to find the correct index.";
}

std::optional<ToolResult> RefuseWrongTrack(const ContextPtr& ctx, const Session& session, const Json& args) {
  std::string verdict = ValidateTrackTarget(ctx, session, GetInt(args, "track_index"), GetString(args, "track_name"));
  if (verdict.empty()) return std::nullopt;
  return ToolResult::Fail(verdict);
}

}  // namespace velarion::tools
