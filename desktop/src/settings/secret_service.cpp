/*
 * Keeps the sealing key in the desktop's Secret Service through libsecret, as base64 text because
 * a password there is a string. Load and Store share one schema and the attribute purpose =
 * "seal-key", which is how a lookup finds what a store wrote. Both block until the service
 * answers.
 */
#include "settings/secret_service.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <cstring>
#include <string>

namespace velarion::desktop {
namespace {

// Static, so the returned pointer stays valid; the entry with a null name ends the attribute list.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "app.velarion.SealKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// Takes ownership of the error: the message is copied before the error is freed.
std::string TakeError(GError* error) {
  std::string text = error && error->message ? error->message : "Secret Service error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Result<std::optional<SealKey>> SecretServiceKeySource::Load() {
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(Schema(), nullptr, &error, "purpose", "seal-key", nullptr);
  if (error) return Fail(TakeError(error));
  // Null without an error means no key is stored yet, which lets Seal make one.
  if (!stored) return std::optional<SealKey>();
  SealKey key{};
  size_t len = 0;
  int rc = sodium_base642bin(key.data(), key.size(), stored, std::strlen(stored), nullptr, &len, nullptr,
                             sodium_base64_VARIANT_ORIGINAL);
  secret_password_free(stored);
  // A shorter key decodes without an error, so its length is checked as well.
  if (rc != 0 || len != key.size()) return Fail("the sealing key in the Secret Service is damaged");
  return std::optional<SealKey>(key);
}

Status SecretServiceKeySource::Store(const SealKey& key) {
  // 32 bytes make 44 base64 characters, plus the closing NUL.
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, "Velarion sealing key", text, nullptr,
                                           &error, "purpose", "seal-key", nullptr);
  sodium_memzero(text, sizeof text);
  if (error) return Fail(TakeError(error));
  if (!ok) return Fail("the Secret Service refused the sealing key");
  return Ok();
}

}  // namespace velarion::desktop
