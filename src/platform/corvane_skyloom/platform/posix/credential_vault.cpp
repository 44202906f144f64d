#include "corvane_skyloom/platform/credential_vault.h"

namespace corvane_skyloom::platform {
namespace {

// This platform has no OS vault the program talks to: it reports itself unusable, and every
// operation fails should a caller try one anyway.
class NoVault final : public CredentialVault {
 public:
  bool usable() const override { return false; }
  std::string backend_name() const override { throw VaultError("no credential vault"); }
  void set_password(std::string_view, std::string_view, std::string_view) override {
    throw VaultError("no credential vault");
  }
  std::optional<std::string> get_password(std::string_view, std::string_view) const override {
    throw VaultError("no credential vault");
  }
  void delete_password(std::string_view, std::string_view) override {
    throw VaultError("no credential vault");
  }
};

}  // namespace

std::unique_ptr<CredentialVault> make_credential_vault() {
  return std::make_unique<NoVault>();
}

}  // namespace corvane_skyloom::platform
