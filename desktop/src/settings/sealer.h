#pragma once
// Seals secrets at rest (the API key in config.json, the sign-in token in auth.json).
// Sealed form: "sealed:v1:" + base64(nonce || secretbox). The key comes from the first
// reachable key source (the desktop's Secret Service, else a private key file); opening
// tries every source, so values sealed while the Secret Service was away still open.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/result.h"

namespace velarion::desktop {

using SealKey = std::array<unsigned char, 32>;

// Where a sealing key lives.
class SealKeySource {
 public:
  virtual ~SealKeySource() = default;
  // The stored key, nullopt when none is stored yet; an error when the source can't be
  // reached or its key is damaged.
  virtual Result<std::optional<SealKey>> Load() = 0;
  virtual Status Store(const SealKey& key) = 0;
};

// A 32-byte key in a private file; the folder is made on the first store.
class FileKeySource : public SealKeySource {
 public:
  // `path` yields the key file's path, or an error when there is no home folder.
  explicit FileKeySource(std::function<Result<std::string>()> path) : path_(std::move(path)) {}
  Result<std::optional<SealKey>> Load() override;
  Status Store(const SealKey& key) override;

 private:
  std::function<Result<std::string>()> path_;
};

class Sealer {
 public:
  static constexpr const char* kPrefix = "sealed:v1:";

  explicit Sealer(std::vector<std::unique_ptr<SealKeySource>> sources);

  static bool IsSealed(const std::string& stored);
  // A sealed form of `plain`; an error when no key can be had (the caller then saves nothing).
  Result<std::string> Seal(const std::string& plain);
  // The plain value: a stored value that is not sealed comes back unchanged.
  Result<std::string> Unseal(const std::string& stored);

 private:
  std::vector<std::unique_ptr<SealKeySource>> sources_;
};

// The sources a running shell uses: the Secret Service when a session bus is announced,
// then `.seal-key` in the per-user folder.
std::vector<std::unique_ptr<SealKeySource>> DefaultKeySources(std::optional<std::string> session_bus,
                                                              std::function<Result<std::string>()> key_file);

}  // namespace velarion::desktop
