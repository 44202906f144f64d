// The OS credential vault: passwords kept by the system under a (service, account) pair.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane_skyloom::platform {

// A vault operation that failed. The text names the call and its error code, never the password.
class VaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;

  // Whether the vault can be used by this process now (it is asked afresh on every call).
  virtual bool usable() const = 0;
  // The name of the backend in use ("wincred"). Throws VaultError when there is none.
  virtual std::string backend_name() const = 0;

  // Stores `password` (UTF-8) for the pair, replacing the pair's previous password.
  virtual void set_password(std::string_view service, std::string_view account,
                            std::string_view password) = 0;
  // The pair's password as UTF-8, or nothing when the vault holds none for it.
  virtual std::optional<std::string> get_password(std::string_view service,
                                                  std::string_view account) const = 0;
  // Deletes the pair's password; a missing entry is an error like any other.
  virtual void delete_password(std::string_view service, std::string_view account) = 0;
};

// The platform's vault: Windows Credential Manager, or an unusable one where there is no vault.
std::unique_ptr<CredentialVault> make_credential_vault();

}  // namespace corvane_skyloom::platform
