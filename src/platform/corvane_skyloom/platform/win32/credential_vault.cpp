// Windows Credential Manager as the credential vault. Entries follow the convention that other
// (service, account) password tools on Windows use, so they can manage ours as well: a generic
// credential whose TargetName is the service and whose UserName is the account, the password as
// UTF-16-LE without BOM or terminator. Entries persist on this machine only: a device token pairs
// this PC, so it must not roam to other PCs with a roaming profile. When the service's entry
// belongs to another account, that older entry is first kept, with the persistence it had, under
// "account@service", and reading falls back to "account@service" when the service's entry names
// another account.
#include <windows.h>

#include <wincred.h>

#include <cstring>
#include <memory>
#include <string>

#include "corvane_skyloom/platform/credential_vault.h"
#include "corvane_skyloom/platform/unique_handle.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform {
namespace {

// Current Windows takes blobs of up to 2560 bytes (MinGW's CRED_MAX_CREDENTIAL_BLOB_SIZE still
// says 512).
constexpr std::size_t MAX_BLOB_BYTES = 2560;

using CredentialPtr = Unique<CREDENTIALW*, CredFree>;
using CredentialListPtr = Unique<CREDENTIALW**, CredFree>;

[[noreturn]] void fail(const char* call, DWORD error) {
  throw VaultError(std::string(call) + " failed (error " + std::to_string(error) + ")");
}

// The password bytes as UTF-16-LE; wiped when dropped.
class Blob {
 public:
  explicit Blob(std::wstring text) : text_(std::move(text)) {}
  Blob(const BYTE* bytes, DWORD size) : text_(size / 2, L'\0') {
    if (size > 0) std::memcpy(text_.data(), bytes, size / 2 * 2);
  }
  ~Blob() { SecureZeroMemory(text_.data(), text_.size() * sizeof(wchar_t)); }
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;

  DWORD size() const { return static_cast<DWORD>(text_.size() * sizeof(wchar_t)); }
  BYTE* data() { return reinterpret_cast<BYTE*>(text_.data()); }
  std::string utf8() const { return win32::narrow(text_); }

 private:
  std::wstring text_;
};

struct Entry {
  std::wstring user;
  CredentialPtr credential;
};

// Whether a generic credential named `target` exists, asked by listing rather than by a read that
// finds nothing: Wine's CredReadW leaves a registry key open each time it finds nothing, and an
// unpair and a pairing asked so twice. A listing that fails for another reason leaves it to the
// read.
bool may_exist(const std::wstring& target) {
  DWORD count = 0;
  CREDENTIALW** listed = nullptr;
  const std::wstring filter = target + L"*";
  if (!CredEnumerateW(filter.c_str(), 0, &count, &listed)) return GetLastError() != ERROR_NOT_FOUND;
  const CredentialListPtr owned(listed);
  for (DWORD i = 0; i < count; ++i) {
    const CREDENTIALW* credential = listed[i];
    if (credential != nullptr && credential->Type == CRED_TYPE_GENERIC &&
        credential->TargetName != nullptr &&
        CompareStringOrdinal(credential->TargetName, -1, target.c_str(), -1, TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

std::optional<Entry> read_entry(const std::wstring& target) {
  if (!may_exist(target)) return std::nullopt;
  CREDENTIALW* found = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_FOUND) return std::nullopt;
    fail("CredReadW", error);
  }
  CredentialPtr credential(found);
  std::wstring user = credential->UserName != nullptr ? credential->UserName : L"";
  return Entry{std::move(user), std::move(credential)};
}

void write_entry(const std::wstring& target, const std::wstring& user, Blob& blob,
                 DWORD persist = CRED_PERSIST_LOCAL_MACHINE) {
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<wchar_t*>(target.c_str());
  credential.UserName = const_cast<wchar_t*>(user.c_str());
  credential.CredentialBlobSize = blob.size();
  credential.CredentialBlob = blob.size() > 0 ? blob.data() : nullptr;
  credential.Persist = persist;
  if (!CredWriteW(&credential, 0)) fail("CredWriteW", GetLastError());
}

std::wstring compound_target(const std::wstring& account, const std::wstring& service) {
  return account + L"@" + service;
}

class WindowsCredentialVault final : public CredentialVault {
 public:
  bool usable() const override {
    // Fails, or allows no persistence, when the session has no credential set (a service
    // account without an interactive logon).
    DWORD persist[CRED_TYPE_MAXIMUM] = {};
    if (!CredGetSessionTypes(CRED_TYPE_MAXIMUM, persist)) return false;
    return persist[CRED_TYPE_GENERIC] != CRED_PERSIST_NONE;
  }

  std::string backend_name() const override { return "wincred"; }

  void set_password(std::string_view service, std::string_view account,
                    std::string_view password) override {
    Blob blob(win32::widen(password));
    if (blob.size() > MAX_BLOB_BYTES) {
      throw VaultError("password of " + std::to_string(blob.size()) +
                       " bytes exceeds the Credential Manager limit of " +
                       std::to_string(MAX_BLOB_BYTES));
    }
    const std::wstring target = win32::widen(service);
    const std::wstring user = win32::widen(account);
    if (auto existing = read_entry(target); existing && existing->user != user) {
      Blob kept(existing->credential->CredentialBlob, existing->credential->CredentialBlobSize);
      write_entry(compound_target(existing->user, target), existing->user, kept,
                  existing->credential->Persist);
    }
    write_entry(target, user, blob);
  }

  std::optional<std::string> get_password(std::string_view service,
                                          std::string_view account) const override {
    const std::wstring target = win32::widen(service);
    const std::wstring user = win32::widen(account);
    auto entry = read_entry(target);
    if (!entry || entry->user != user) entry = read_entry(compound_target(user, target));
    if (!entry) return std::nullopt;
    const Blob blob(entry->credential->CredentialBlob, entry->credential->CredentialBlobSize);
    return blob.utf8();
  }

  void delete_password(std::string_view service, std::string_view account) override {
    const std::wstring target = win32::widen(service);
    const std::wstring user = win32::widen(account);
    bool deleted = false;
    for (const std::wstring& name : {target, compound_target(user, target)}) {
      const auto entry = read_entry(name);
      if (!entry || entry->user != user) continue;
      if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) {
        const DWORD error = GetLastError();
        if (error != ERROR_NOT_FOUND) fail("CredDeleteW", error);
      }
      deleted = true;
    }
    if (!deleted) fail("CredDeleteW", ERROR_NOT_FOUND);
  }
};

}  // namespace

std::unique_ptr<CredentialVault> make_credential_vault() {
  return std::make_unique<WindowsCredentialVault>();
}

}  // namespace corvane_skyloom::platform
