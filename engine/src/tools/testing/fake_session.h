#pragma once
// The tool session of tool tests: a fake command surface, a display name, and the
// key-value view in memory, whose failures a test switches on.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/text.h"
#include "tools/tool.h"

namespace velarion::tools::testing {

// The key-value view in memory, each Get and Set on its own behind one mutex as in the
// engine's store; safe to use from several tool calls at once. A failing
// read or write answers "kv get <key>: <cause>" or "kv set <key>: <cause>", the key quoted
// as the real store quotes it unless `quote_keys` is off.
class MemoryState : public state::StateAccessor {
 public:
  MemoryState() = default;
  // A copy takes the values and the switches, not the lock.
  MemoryState(const MemoryState& other) { *this = other; }
  MemoryState& operator=(const MemoryState& other) {
    if (this == &other) return *this;
    std::scoped_lock lock(mu_, other.mu_);
    values = other.values;
    fail_get = other.fail_get;
    fail_set = other.fail_set;
    failing_prefixes = other.failing_prefixes;
    get_cause = other.get_cause;
    set_cause = other.set_cause;
    quote_keys = other.quote_keys;
    after_get = other.after_get;
    return *this;
  }

  std::map<std::string, std::string> values;
  bool fail_get = false;
  bool fail_set = false;                   // every write fails
  std::set<std::string> failing_prefixes;  // writes to keys starting with one of these fail
  std::string get_cause = "disk I/O error";
  std::string set_cause = "disk I/O error";
  bool quote_keys = true;
  // Runs after each read, outside the lock, so a test can hold a read-then-write update
  // open while another one runs.
  std::function<void(const std::string& key)> after_get;

  Result<std::string> Get(const std::string& key) override {
    std::string value;
    {
      std::lock_guard lock(mu_);
      if (fail_get) return Error("kv get " + Named(key) + ": " + get_cause);
      auto it = values.find(key);
      if (it != values.end()) value = it->second;
    }
    if (after_get) after_get(key);
    return value;
  }
  Status Set(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    bool fails = fail_set;
    for (const auto& p : failing_prefixes) fails = fails || (!p.empty() && key.starts_with(p));
    if (fails) return Error("kv set " + Named(key) + ": " + set_cause);
    values[key] = value;
    return Status::Ok();
  }
  // The stored value, or "<absent>".
  std::string At(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = values.find(key);
    return it == values.end() ? "<absent>" : it->second;
  }

 private:
  std::string Named(const std::string& key) const { return quote_keys ? Quote(key) : key; }
  mutable std::mutex mu_;
};

// A session around `Daw`. Tools see the key-value view only when `kWithState`.
template <typename Daw, bool kWithState = true>
class FakeSession : public Session {
 public:
  explicit FakeSession(std::string name = "Test DAW") : daw_name(std::move(name)) {}

  std::shared_ptr<Daw> daw = std::make_shared<Daw>();
  std::string daw_name;
  mutable MemoryState state;

  std::string ActiveDAW() const override { return daw_name; }
  std::shared_ptr<DAWCommander> Commands() const override { return daw; }
  state::StateAccessor* StateSetter() const override { return kWithState ? &state : nullptr; }
};

}  // namespace velarion::tools::testing
