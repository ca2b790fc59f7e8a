#pragma once
// Holding a tool call's arguments against the tool's own parameter schema, before anything
// reaches the DAW. The schemas use a small part of JSON Schema, and this checks exactly that
// part: type, enum, minimum, maximum, exclusiveMinimum, exclusiveMaximum (as numbers),
// minItems, maxItems, uniqueItems, required, properties, items (one schema or one per
// position), additionalProperties (a flag or a schema), and the schemas true and false.
// Other keywords are not checked.
//
// An integer is any number with no fraction (2.0 is the integer 2). Nothing is converted:
// the text "2" is not a number and "true" is not a boolean.

#include <optional>
#include <string>

#include "common/json.h"

namespace velarion::tools {

// The first way `value` breaks `schema`, as one sentence naming where (`path`, "notes[3].pitch"),
// what was expected and what came: `track_index must be an integer, got the string "2"`.
// nullopt when it holds.
std::optional<std::string> CheckValue(const Json& schema, const Json& value, const std::string& path);

// A tool's arguments against its object schema. A null on an argument the schema does not
// require reads as absent and is not checked further; a name the schema does not list is
// refused with the names it takes when the schema closes its properties.
std::optional<std::string> CheckArguments(const Json& schema, const Json& args);

}  // namespace velarion::tools
