// Stand-ins for the OS vault and data protection that fail on demand.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_skyloom/platform/credential_vault.h"
#include "corvane_skyloom/platform/data_protection.h"
#include "corvane_skyloom/storage.h"

namespace skyloom_test {

class FakeVault final : public corvane_skyloom::platform::CredentialVault {
 public:
  using VaultError = corvane_skyloom::platform::VaultError;

  bool is_usable = true;
  bool usable_throws = false;
  std::string name = "fakevault";
  // Failures on demand. A refused store echoes the password it was given, as a careless backend
  // might, so callers must not pass its text on untouched.
  bool refuse_set = false;
  bool fail_get = false;
  bool fail_delete = false;
  std::map<std::pair<std::string, std::string>, std::string> entries;

  bool usable() const override {
    if (usable_throws) throw VaultError("backend probe crashed");
    return is_usable;
  }
  std::string backend_name() const override {
    if (name.empty()) throw VaultError("no backend");
    return name;
  }
  void set_password(std::string_view service, std::string_view account,
                    std::string_view password) override {
    if (refuse_set) throw VaultError("store refused for '" + std::string(password) + "'");
    entries[key(service, account)] = std::string(password);
  }
  std::optional<std::string> get_password(std::string_view service,
                                          std::string_view account) const override {
    if (fail_get) throw VaultError("read failed");
    const auto it = entries.find(key(service, account));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  void delete_password(std::string_view service, std::string_view account) override {
    if (fail_delete) throw VaultError("delete failed");
    if (entries.erase(key(service, account)) == 0) throw VaultError("not found");
  }

  std::optional<std::string> stored() const {
    const auto it =
        entries.find(key(corvane_skyloom::storage::SERVICE, corvane_skyloom::storage::ACCOUNT));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view service,
                                                 std::string_view account) {
    return {std::string(service), std::string(account)};
  }
};

// "sealed:" followed by the bytes, each XOR 0x5A; anything else does not unprotect.
class FakeProtection final : public corvane_skyloom::platform::DataProtection {
 public:
  bool is_available = true;
  bool unreachable = false;   // the service cannot be reached: throws
  bool refuse = false;        // the call fails: nothing
  bool empty_result = false;  // the call succeeds with no bytes

  static std::string seal(std::string_view bytes) {
    std::string out = "sealed:";
    for (const char c : bytes)
      out += static_cast<char>(c ^ 0x5A);
    return out;
  }

  bool available() const override { return is_available; }
  std::optional<std::string> protect(std::string_view bytes) override {
    if (unreachable) throw corvane_skyloom::platform::DataProtectionUnavailable("crypt32 missing");
    if (refuse) return std::nullopt;
    if (empty_result) return std::string();
    return seal(bytes);
  }
  std::optional<std::string> unprotect(std::string_view bytes) override {
    if (unreachable) throw corvane_skyloom::platform::DataProtectionUnavailable("crypt32 missing");
    if (refuse || !bytes.starts_with("sealed:")) return std::nullopt;
    std::string out;
    for (const char c : bytes.substr(7))
      out += static_cast<char>(c ^ 0x5A);
    return out;
  }
};

// A vault and a protection service, both fakes, wired as the stores.
struct FakeStores {
  FakeVault vault;
  FakeProtection protection;
  corvane_skyloom::storage::Stores stores() { return {&vault, &protection}; }
};

}  // namespace skyloom_test
