/*
 * Turns command parameters into OSC messages and parses such messages back. BuildOSCCommand looks
 * up the address's rules, lets TakeArg convert the parameters one by one into a list, and hands
 * that list to OSCBuildMessage for the bytes. ParseOSCMessage goes the other way, moving one
 * position through address, tags and arguments. Both directions rely on every part starting at a
 * multiple of 4.
 */
#include "adapters/ableton/osc.h"

#include <bit>
#include <cmath>
#include <map>

#include "common/base64.h"

namespace velarion::adapters::ableton {
namespace {

// Pads by the length of the whole buffer, not of `s`, so `out` must already be a multiple of 4
// long. The zero byte always comes first: "abc" takes 4 bytes, "abcd" takes 8.
void AppendString(std::string& out, std::string_view s) {
  out.append(s);
  out += '\0';
  while (out.size() % 4 != 0) out += '\0';
}

void AppendBE32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24 & 0xFF);
  out += static_cast<char>(v >> 16 & 0xFF);
  out += static_cast<char>(v >> 8 & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

enum class ArgKind { kInt, kFloat, kText, kJsonBase64 };

// The fallback is tried only when `key` gave no argument, so a rule adds at most one. A
// kJsonBase64 rule needs its own marshal_context, and because the fallback call passes none,
// fallback_kind should not be kJsonBase64.
struct ArgRule {
  const char* key;
  ArgKind kind;
  const char* fallback_key = nullptr;  // used when `key` is missing or unusable
  ArgKind fallback_kind = ArgKind::kText;
  const char* marshal_context = nullptr;  // error prefix of a JSON payload
};

// The bridge's command table: which parameters each address sends, in order.
const std::map<std::string_view, std::vector<ArgRule>>& CommandTable() {
  // Built on the first call and shared afterwards. The order of the rules is the order of the
  // arguments on the wire.
  static const std::map<std::string_view, std::vector<ArgRule>> table = {
      {"/vst/get", {{"index", ArgKind::kInt, "name", ArgKind::kText}}},
      {"/vst/set", {{"index", ArgKind::kInt, "name", ArgKind::kText}, {"value", ArgKind::kFloat}}},
      {"/vst/load", {{"name", ArgKind::kText}, {"format", ArgKind::kText}}},
      {"/vst/midi", {{"b1", ArgKind::kInt}, {"b2", ArgKind::kInt}, {"b3", ArgKind::kInt}}},
      {"/vst/bypass", {{"state", ArgKind::kInt}}},
      {"/vst/params", {{"offset", ArgKind::kInt}, {"limit", ArgKind::kInt}}},
      {"/vst/preset", {{"index", ArgKind::kInt}}},
      {"/vst/set_batch", {{"params", ArgKind::kJsonBase64, nullptr, ArgKind::kText, "marshal set_batch params"}}},
      {"/vst/restore_state", {{"state", ArgKind::kJsonBase64, nullptr, ArgKind::kText, "marshal restore_state"}}},
  };
  return table;
}

// One argument from one parameter; false when the parameter is absent or unusable.
Result<bool> TakeArg(const Json& params, const char* key, ArgKind kind, const char* marshal_context,
                     std::vector<OscValue>& args) {
  const Json* v = Find(params, key);
  // An explicit null counts as absent, so it also leads to the fallback.
  if (!v || v->is_null()) return false;
  switch (kind) {
    case ArgKind::kInt:
      // The JSON library's is_number_integer is also true for unsigned values, so these are
      // excluded here and read as uint64 below.
      if (v->is_number_integer() && !v->is_number_unsigned()) {
        args.emplace_back(v->get<int64_t>());
      } else if (v->is_number_unsigned()) {
        args.emplace_back(static_cast<int64_t>(v->get<uint64_t>()));
      } else if (v->is_number_float()) {
        // Drops the fraction, so 2.9 is sent as 2.
        args.emplace_back(TruncToInt64(v->get<double>()));
      } else {
        // A boolean is not a number here: {"state": true} gives no argument, while {"state": 1}
        // does.
        return false;
      }
      return true;
    case ArgKind::kFloat:
      if (auto d = NumberOf(*v)) {
        args.emplace_back(*d);
        return true;
      }
      return false;
    case ArgKind::kText:
      if (!v->is_string()) return false;
      args.emplace_back(v->get<std::string>());
      return true;
    case ArgKind::kJsonBase64: {
      std::string text;
      try {
        text = WriteJson(*v);
      } catch (const std::exception& e) {
        // A payload that cannot be written as text fails the whole command, unlike an unusable
        // value, which is just left out.
        return Errorf("{}: {}", marshal_context, e.what());
      }
      args.emplace_back(Base64Encode(text));
      return true;
    }
  }
  return false;
}

Result<std::string> ReadString(std::string_view bytes, size_t& pos) {
  size_t end = bytes.find('\0', pos);
  if (end == std::string_view::npos) return Error("unterminated OSC string");
  std::string s(bytes.substr(pos, end - pos));
  // Rounds up past the zero byte to the next multiple of 4: for "/vst" the zero is at 4 and
  // reading goes on at 8; a zero at 3 gives 4.
  pos = (end + 4) & ~size_t{3};
  if (pos > bytes.size()) return Error("OSC string padding runs past the end");
  return s;
}

Result<uint32_t> ReadBE32(std::string_view bytes, size_t& pos) {
  if (pos + 4 > bytes.size()) return Error("OSC argument runs past the end");
  uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos])) << 24 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos + 1])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos + 2])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos + 3]));
  pos += 4;
  return v;
}

}  // namespace

std::string OSCBuildMessage(std::string_view address, const std::vector<OscValue>& args) {
  std::string tags = ",";
  // Collected apart from the tags because the tag string comes first on the wire and its length is
  // known only after the last argument. It grows in multiples of 4, which AppendString needs.
  std::string data;
  for (const auto& arg : args) {
    if (auto* i64 = std::get_if<int64_t>(&arg)) {
      tags += 'i';
      // Keeps the low 32 bits: 4294967297 is sent as 1, and -1 as four 0xFF bytes.
      AppendBE32(data, static_cast<uint32_t>(static_cast<uint64_t>(*i64)));
    } else if (auto* i32 = std::get_if<int32_t>(&arg)) {
      tags += 'i';
      AppendBE32(data, static_cast<uint32_t>(*i32));
    } else if (auto* d = std::get_if<double>(&arg)) {
      tags += 'f';
      AppendBE32(data, std::bit_cast<uint32_t>(static_cast<float>(*d)));
    } else if (auto* f = std::get_if<float>(&arg)) {
      tags += 'f';
      AppendBE32(data, std::bit_cast<uint32_t>(*f));
    } else if (auto* s = std::get_if<std::string>(&arg)) {
      tags += 's';
      AppendString(data, *s);
    }
  }
  // For "/vst/preset" with index 5 the address takes 12 bytes, the tags ",i" take 4 and the
  // integer 4, which makes 20.
  std::string out;
  AppendString(out, address);
  AppendString(out, tags);
  out += data;
  return out;
}

Result<std::string> BuildOSCCommand(std::string_view address_in, const Json& params) {
  std::string address(address_in);
  if (address.empty() || address[0] != '/') address.insert(0, "/");
  std::vector<OscValue> args;
  auto& table = CommandTable();
  // Parameters that are not an object, such as null, give a message with the address and an empty
  // tag list.
  if (auto it = table.find(address); it != table.end() && params.is_object()) {
    for (const ArgRule& rule : it->second) {
      auto took = TakeArg(params, rule.key, rule.kind, rule.marshal_context, args);
      if (!took.ok()) return took.error();
      // A rule that yields nothing leaves no gap: "/vst/midi" with only b1 and b3 sends two
      // integers, and the second is b3.
      if (!*took && rule.fallback_key) {
        auto fell = TakeArg(params, rule.fallback_key, rule.fallback_kind, nullptr, args);
        if (!fell.ok()) return fell.error();
      }
    }
  }
  return OSCBuildMessage(address, args);
}

Result<OscMessage> ParseOSCMessage(std::string_view bytes) {
  OscMessage m;
  size_t pos = 0;
  auto address = ReadString(bytes, pos);
  if (!address.ok()) return address.error().Wrap("address");
  m.address = std::move(*address);
  if (pos >= bytes.size()) return m;  // a message without a type tag string has no arguments
  auto tags = ReadString(bytes, pos);
  if (!tags.ok()) return tags.error().Wrap("type tags");
  if (tags->empty() || (*tags)[0] != ',') return Error("type tags: missing leading comma");
  m.tags = tags->substr(1);
  for (char t : m.tags) {
    switch (t) {
      case 'i': {
        auto v = ReadBE32(bytes, pos);
        if (!v.ok()) return v.error();
        // The conversion restores the sign: 0xFFFFFFFF becomes -1.
        m.args.emplace_back(static_cast<int32_t>(*v));
        break;
      }
      case 'f': {
        auto v = ReadBE32(bytes, pos);
        if (!v.ok()) return v.error();
        m.args.emplace_back(std::bit_cast<float>(*v));
        break;
      }
      case 's': {
        auto s = ReadString(bytes, pos);
        if (!s.ok()) return s.error();
        m.args.emplace_back(std::move(*s));
        break;
      }
      default:
        // The size of an unknown argument is not known, so nothing after it could be located and
        // parsing stops.
        return Errorf("unsupported OSC type tag {}", std::string(1, t));
    }
  }
  return m;
}

}  // namespace velarion::adapters::ableton
