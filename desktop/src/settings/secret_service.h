#pragma once
// The sealing key kept in the desktop's Secret Service (GNOME Keyring, KWallet) through
// libsecret.

#include "settings/sealer.h"

namespace velarion::desktop {

class SecretServiceKeySource : public SealKeySource {
 public:
  Result<std::optional<SealKey>> Load() override;
  Status Store(const SealKey& key) override;
};

}  // namespace velarion::desktop
