#include "lessons/channel_names.h"

#include <algorithm>
#include <array>

namespace velarion::lessons {
namespace {

bool Letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }

// Words that name a sound of their own. A name holding one beside its role's words is a
// layer or a neighbour of that role ("Open Hat", "Hats & Perc", "Kick Bass", "Snare Clap"):
// writing the role's part into it would overwrite something else. Only drum-kit pieces and
// the bass are listed, so a name's other words ("closed", "top", "808", "layer") still pass.
constexpr std::array<std::string_view, 33> kOtherSounds = {
    "open",  "perc",   "percs", "percussion", "bass", "sub",    "subs", "kick",    "kicks",  "bd",      "bassdrum",
    "snare", "snares", "sd",    "sn",         "clap", "claps",  "cp",   "hat",     "hats",   "hihat",   "hihats",
    "hh",    "tom",    "toms",  "crash",      "ride", "cymbal", "rim",  "rimshot", "shaker", "cowbell", "tambourine"};

}  // namespace

std::vector<std::string> NameWords(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (Letter(c)) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

RoleMatch MatchRole(std::string_view name, const std::vector<std::string>& entries) {
  const std::vector<std::string> words = NameWords(name);
  // The words some matched entry covers, at every place it matches.
  std::vector<bool> covered(words.size(), false);
  RoleMatch out;
  for (const auto& entry : entries) {
    const std::vector<std::string> wanted = NameWords(entry);
    if (wanted.empty()) continue;
    for (auto at = words.begin();;) {
      at = std::search(at, words.end(), wanted.begin(), wanted.end());
      if (at == words.end()) break;
      out.matched = true;
      const auto first = static_cast<size_t>(at - words.begin());
      std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(first), wanted.size(), true);
      ++at;
    }
  }
  if (!out.matched) return out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (!covered[i] && std::find(kOtherSounds.begin(), kOtherSounds.end(), words[i]) != kOtherSounds.end()) {
      out.other = words[i];
      break;
    }
  }
  return out;
}

bool NameMatchesAny(std::string_view name, const std::vector<std::string>& entries) {
  const RoleMatch m = MatchRole(name, entries);
  return m.matched && m.other.empty();
}

}  // namespace velarion::lessons
