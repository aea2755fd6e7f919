// Secrets in the desktop keyring over the Secret Service (libsecret). There is deliberately no
// fallback to a file: without a Secret Service every operation fails with its error.
#pragma once

#include "core/shell_app.h"

namespace shell {

inline constexpr const char* kSecretServiceName = "Veverir Oruvaz Azadovivev";

class KeyringSecrets : public SecretBackend {
 public:
  std::optional<std::string> entry_error(const std::string& name) override;
  SecretOutcome read(const std::string& name) override;
  SecretOutcome store(const std::string& name, const std::string& value) override;
  SecretOutcome remove(const std::string& name) override;
};

}  // namespace shell
