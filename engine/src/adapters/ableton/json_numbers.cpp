/*
 * Walks a JSON value recursively and replaces integers in place; those beyond 2^53 may be rounded.
 */
#include "adapters/ableton/json_numbers.h"

namespace velarion::adapters::ableton {

void NumbersToDouble(Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      value = static_cast<double>(value.get<int64_t>());
      return;
    // Read as uint64 because such values can exceed the int64 range.
    case Json::value_t::number_unsigned:
      value = static_cast<double>(value.get<uint64_t>());
      return;
    case Json::value_t::object:
    case Json::value_t::array:
      for (auto& item : value) NumbersToDouble(item);
      return;
    default:
      return;
  }
}

}  // namespace velarion::adapters::ableton
