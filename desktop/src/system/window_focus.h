#pragma once
// Finding a DAW's main window by its title and bringing it forward, over a connection of
// our own to the X display (never the toolkit's).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velarion::desktop::system {

// Walks the top-level windows from the top of the stacking order and focuses the first
// visible one whose title contains `search_text` (ASCII letter case ignored). Answers
// "focused: <title>", or "not_found: searched '<search_text>', visible windows: [...]"
// with up to 20 visible titles, or "not_found: GetTopWindow failed" when no display can be
// opened. `display` is the display name (DISPLAY); absent means there is none.
std::string FocusWindowByTitle(const std::optional<std::string>& display, std::string_view search_text);

// A title list written as the diagnostic shows it: ["a", "b\"c"].
std::string QuotedTitleList(const std::vector<std::string>& titles);

}  // namespace velarion::desktop::system
