/*
 * Turns the text of a release feed into the offer for one platform, or into a single error naming
 * the first thing wrong. The version is checked first, then the optional texts, then the
 * platform's entry. Unknown members and other platforms' entries are not looked at.
 */
#include "updater/release_feed.h"

#include <nlohmann/json.hpp>

#include "updater/version_order.h"

namespace velarion::desktop::updater {
namespace {

Failure Invalid(const std::string& reason) { return Fail("Invalid update feed: " + reason); }

// A text member, or the reason it isn't one.
Result<std::optional<std::string>> OptionalText(const nlohmann::json& obj, const char* key, const std::string& where) {
  // A missing member and a null one both give an empty optional, leaving the caller to decide
  // whether that is an error.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Invalid(where + "`" + key + "` is not a text");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<ReleaseOffer> ReadReleaseFeed(const std::string& body, const std::string& platform_key) {
  // With exceptions switched off, a parse failure yields a discarded value, which must be tested
  // before anything else.
  nlohmann::json feed = nlohmann::json::parse(body, nullptr, false);
  if (feed.is_discarded()) return Invalid("not JSON");
  if (!feed.is_object()) return Invalid("not a JSON object");

  ReleaseOffer offer;
  auto version = OptionalText(feed, "version", "");
  // The error already carries the "Invalid update feed: " prefix, so it is passed on with Fail;
  // Invalid would add the prefix twice.
  if (!version.ok()) return Fail(version.error());
  if (!version->has_value()) return Invalid("`version` is missing");
  offer.version = **version;
  if (!ReadVersion(offer.version)) return Invalid("`version` \"" + offer.version + "\" is not a semantic version");

  auto notes = OptionalText(feed, "notes", "");
  if (!notes.ok()) return Fail(notes.error());
  offer.notes = *notes;
  auto date = OptionalText(feed, "pub_date", "");
  if (!date.ok()) return Fail(date.error());
  offer.pub_date = *date;

  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return Invalid("`platforms` is missing or not an object");
  auto entry = platforms->find(platform_key);
  if (entry == platforms->end()) return Invalid("no entry for the platform " + platform_key);
  if (!entry->is_object()) return Invalid("the entry for " + platform_key + " is not an object");
  std::string where = platform_key + ": ";
  // Each pair joins a member name to the field it fills. An empty text counts as missing here,
  // whereas empty notes are accepted.
  for (auto [key, field] : {std::pair{"url", &offer.url}, std::pair{"signature", &offer.signature}}) {
    auto text = OptionalText(*entry, key, where);
    if (!text.ok()) return Fail(text.error());
    if (!text->has_value() || (*text)->empty()) return Invalid(where + "`" + key + "` is missing");
    *field = **text;
  }
  return offer;
}

}  // namespace velarion::desktop::updater
