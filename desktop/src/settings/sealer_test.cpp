/*
 * Tests Sealer against two key sources in memory, one for the Secret Service and one for the key
 * file. Keys owns the key slots and the reachability flags, while the sources only point at them.
 * A test can thus switch a source off after the Sealer is built and see which slot received a key.
 * The Keys object must outlive the Sealer made from it.
 */
#include "settings/sealer.h"

#include <gtest/gtest.h>

namespace velarion::desktop {
namespace {

// A key source in memory that can be switched off, as a Secret Service that went away.
struct MemoryKeySource : SealKeySource {
  std::optional<SealKey>* key;
  bool* reachable;
  MemoryKeySource(std::optional<SealKey>* k, bool* r) : key(k), reachable(r) {}
  Result<std::optional<SealKey>> Load() override {
    if (!*reachable) return Fail("unreachable");
    return *key;
  }
  Status Store(const SealKey& k) override {
    if (!*reachable) return Fail("unreachable");
    *key = k;
    return Ok();
  }
};

struct Keys {
  std::optional<SealKey> service_key, file_key;
  bool service_up = true, file_up = true;
  Sealer Make() {
    std::vector<std::unique_ptr<SealKeySource>> sources;
    // The service goes first, the same order as DefaultKeySources gives.
    sources.push_back(std::make_unique<MemoryKeySource>(&service_key, &service_up));
    sources.push_back(std::make_unique<MemoryKeySource>(&file_key, &file_up));
    return Sealer(std::move(sources));
  }
};

TEST(Sealer, SealsWithTheFirstReachableSourceAndOpensWithAny) {
  Keys keys;
  keys.service_up = false;
  Sealer sealer = keys.Make();
  auto by_file = sealer.Seal("secret-1");
  ASSERT_TRUE(by_file) << by_file.error();
  EXPECT_TRUE(Sealer::IsSealed(*by_file));
  EXPECT_EQ(by_file->find("secret"), std::string::npos);
  EXPECT_TRUE(keys.file_key && !keys.service_key);

  // The service returns with an empty slot, so the next Seal makes a second key there and the two
  // values need different keys.
  keys.service_up = true;
  auto by_service = sealer.Seal("secret-2");
  ASSERT_TRUE(by_service);
  EXPECT_TRUE(keys.service_key.has_value());
  // Values sealed while the service was away still open.
  EXPECT_EQ(*sealer.Unseal(*by_file), "secret-1");
  EXPECT_EQ(*sealer.Unseal(*by_service), "secret-2");
  // The random nonce makes equal texts seal differently.
  EXPECT_NE(*sealer.Seal("same"), *sealer.Seal("same"));
}

TEST(Sealer, PlainPassesAndDamageIsAnError) {
  Keys keys;
  Sealer sealer = keys.Make();
  EXPECT_EQ(*sealer.Unseal("plain-token"), "plain-token");
  auto sealed = *sealer.Seal("t");
  std::string tampered = sealed;
  // "t" seals to 41 bytes, so the base64 ends in one "=". The third character from the end carries
  // only data bits, so the changed text still decodes and fails at the tag check instead.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  struct Case {
    std::string stored, err;
  };
  // The bare prefix decodes to too few bytes and "!!!" is not base64, so both stop before a key is
  // loaded.
  std::vector<Case> cases = {
      {"sealed:v1:", "cannot unseal: the sealed value is damaged"},
      {"sealed:v1:!!!", "cannot unseal: the sealed value is damaged"},
      {tampered, "cannot unseal: the value was sealed with another key"},
  };
  for (const auto& c : cases) EXPECT_EQ(sealer.Unseal(c.stored).error(), c.err) << c.stored;
  keys.service_up = keys.file_up = false;
  EXPECT_EQ(sealer.Seal("x").error(), "cannot seal: unreachable");
}

}  // namespace
}  // namespace velarion::desktop
