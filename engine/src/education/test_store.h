/*
 * Keeps JSON values in a map behind the StateStore interface, so that code built on it can be
 * tested without a disk. The overrides honour the faults switched on through the Fail methods,
 * while Put and Value go straight to the map, so a test can arrange and inspect state even when a
 * key is set to fail. Every public method takes the same mutex, so one store can be shared between
 * threads.
 */
#pragma once
// An in-memory StateStore for tests, with faults that can be switched on per key.

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "education/progress.h"

namespace velarion::education::testing {

class MemoryStore : public StateStore {
 public:
  Status Delete(const std::string& key) override {
    std::lock_guard lock(mu_);
    // Erasing an absent key still succeeds, and the delete fault does not apply here, only to
    // DeletePrefix.
    values_.erase(key);
    return Status::Ok();
  }
  Status DeletePrefix(const std::string& prefix) override {
    std::lock_guard lock(mu_);
    if (fail_delete_) return Error("disk I/O error");
    for (auto it = values_.begin(); it != values_.end();) {
      // rfind with position 0 matches only at the start of the key. erase returns the following
      // iterator, so the loop must not advance again after it.
      it = it->first.rfind(prefix, 0) == 0 ? values_.erase(it) : std::next(it);
    }
    return Status::Ok();
  }
  Result<Json> Get(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (fail_get_.count(key)) return Error("database is locked");
    auto it = values_.find(key);
    if (it == values_.end()) return Error("key not found: " + key, Error::Kind::kNotFound);
    return it->second.value;
  }
  Status Set(const std::string& key, const Json& value) override {
    std::lock_guard lock(mu_);
    // Counted before the fault check, so a Set that fails still shows up in Writes.
    ++writes_[key];
    if (fail_set_.count(key)) return Error("disk full");
    // A counter stands in for the clock: each write gets a larger time than the one before,
    // whatever the key.
    values_[key] = {value, ++tick_};
    return Status::Ok();
  }
  Result<std::optional<double>> UpdatedAt(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::optional<double>();
    return std::optional<double>(it->second.at);
  }

  // Direct access for arranging and checking state.
  void Put(const std::string& key, const Json& value) {
    std::lock_guard lock(mu_);
    values_[key] = {value, ++tick_};
  }
  std::optional<Json> Value(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second.value;
  }
  size_t Writes(const std::string& key) {
    std::lock_guard lock(mu_);
    return writes_[key];
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return values_.size();
  }
  void FailGet(const std::string& key, bool on = true) {
    std::lock_guard lock(mu_);
    on ? (void)fail_get_.insert(key) : (void)fail_get_.erase(key);
  }
  void FailSet(const std::string& key, bool on = true) {
    std::lock_guard lock(mu_);
    on ? (void)fail_set_.insert(key) : (void)fail_set_.erase(key);
  }
  void FailDelete(bool on) {
    std::lock_guard lock(mu_);
    fail_delete_ = on;
  }

 private:
  struct Entry {
    Json value;
    double at = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> values_;
  std::map<std::string, size_t> writes_;
  std::set<std::string> fail_get_, fail_set_;
  bool fail_delete_ = false;
  double tick_ = 0;
};

}  // namespace velarion::education::testing
