#pragma once
// What a reply must look like to be taken as the reply to the command just sent. Links
// whose replies carry no request id (or an id the peer may leave out) have no other way to
// tell a reply that belongs to an earlier request from the one they wait for: a listing
// without its list, or an acknowledgement that carries somebody's listing, is a reply out
// of step.

#include <initializer_list>
#include <string>
#include <vector>

#include "common/json.h"

namespace velarion::net {

struct ReplyShape {
  std::vector<std::string> must_have;      // keys the reply carries, whatever their values
  std::vector<std::string> must_not_have;  // keys only another command's reply carries
  // The reply acknowledges a change: an empty object says nothing of what became of it,
  // and a reply that never comes leaves it unknown.
  bool changes = false;

  // Any reply at all.
  static ReplyShape Any() { return {}; }
  static ReplyShape With(std::initializer_list<std::string> keys) { return {keys, {}}; }
  static ReplyShape Without(std::initializer_list<std::string> keys) { return {{}, keys}; }
  static ReplyShape Without(std::vector<std::string> keys) { return {{}, std::move(keys)}; }
  static ReplyShape Change(std::initializer_list<std::string> foreign_keys) { return {{}, foreign_keys, true}; }

  // Empty when `reply` (an object) fits; else what gives it away.
  std::string Misfit(const Json& reply) const {
    if (!reply.is_object()) return must_have.empty() ? std::string() : "the reply is not an object";
    for (const auto& key : must_have) {
      if (!reply.contains(key)) return "the reply has no \"" + key + "\"";
    }
    for (const auto& key : must_not_have) {
      if (reply.contains(key)) return "the reply carries \"" + key + "\", which belongs to another command's reply";
    }
    return {};
  }
};

}  // namespace velarion::net
