#include "corvane_skyloom/platform/win32/file_security.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform::win32 {

namespace {

using dll_trust::AccessEntry;
using dll_trust::Principal;
using dll_trust::Rights;
using dll_trust::SecuredObject;

// The TrustedInstaller service, which owns the system's own files.
constexpr wchar_t TRUSTED_INSTALLER_SID[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The four principals that may change what is loaded, as SIDs.
class TrustedSids {
 public:
  TrustedSids() {
    DWORD size = sizeof system_;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &size);
    size = sizeof administrators_;
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators_, &size);
    PSID installer = nullptr;
    if (ConvertStringSidToSidW(TRUSTED_INSTALLER_SID, &installer)) installer_.reset(installer);
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      const UniqueHandle owned(token);
      DWORD needed = 0;
      GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
      user_.resize(needed);
      if (needed == 0 || !GetTokenInformation(token, TokenUser, user_.data(), needed, &needed)) {
        user_.clear();
      }
    }
  }

  Principal principal_of(PSID sid) const {
    if (sid == nullptr || !IsValidSid(sid)) return Principal::other;
    if (EqualSid(sid, const_cast<BYTE*>(system_))) return Principal::system;
    if (EqualSid(sid, const_cast<BYTE*>(administrators_))) return Principal::administrators;
    if (installer_ && EqualSid(sid, installer_.get())) return Principal::trusted_installer;
    if (!user_.empty()) {
      const auto* user = reinterpret_cast<const TOKEN_USER*>(user_.data());
      if (EqualSid(sid, user->User.Sid)) return Principal::current_user;
    }
    return Principal::other;
  }

 private:
  BYTE system_[SECURITY_MAX_SID_SIZE] = {};
  BYTE administrators_[SECURITY_MAX_SID_SIZE] = {};
  LocalMemory installer_;
  std::vector<BYTE> user_;
};

Rights rights_of(ACCESS_MASK mask) {
  Rights rights;
  if (mask & GENERIC_ALL) mask |= FILE_ALL_ACCESS;
  if (mask & GENERIC_WRITE) mask |= FILE_GENERIC_WRITE;
  rights.write = (mask & FILE_WRITE_DATA) != 0;
  rights.append = (mask & FILE_APPEND_DATA) != 0;
  rights.remove = (mask & (DELETE | FILE_DELETE_CHILD)) != 0;
  rights.change_owner_or_permissions = (mask & (WRITE_DAC | WRITE_OWNER)) != 0;
  return rights;
}

std::optional<SecuredObject> read_object(const std::filesystem::path& path,
                                         const TrustedSids& trusted) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return std::nullopt;
  const LocalMemory owned(descriptor);

  SecuredObject object;
  object.path = narrow(path.wstring());
  object.owner = trusted.principal_of(owner);
  if (dacl == nullptr) return object;  // no list at all: open to everyone
  std::vector<AccessEntry> entries;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* raw = nullptr;
    if (!GetAce(dacl, index, &raw)) return std::nullopt;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AccessEntry entry;
    entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_DENIED_ACE_TYPE: {
        // Both kinds share the layout: header, mask, then the SID.
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        entry.allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
        entry.principal = trusted.principal_of(const_cast<DWORD*>(&ace->SidStart));
        entry.rights = rights_of(ace->Mask);
        break;
      }
      default:
        // A kind this reader does not know might grant anything to anyone.
        entry.allows = true;
        entry.principal = Principal::other;
        entry.rights = rights_of(GENERIC_ALL);
        break;
    }
    entries.push_back(entry);
  }
  object.entries = std::move(entries);
  return object;
}

// Where the file really lies, links and junctions followed, as a plain drive or UNC path.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& file) {
  const UniqueHandle handle(CreateFileW(
      file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle.get(), buffer.data(),
                                                   static_cast<DWORD>(buffer.size()), 0);
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length + 1);
  }
  if (buffer.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path(L"\\\\" + buffer.substr(8));
  if (buffer.starts_with(L"\\\\?\\")) return std::filesystem::path(buffer.substr(4));
  return std::filesystem::path(buffer);
}

}  // namespace

std::optional<std::vector<dll_trust::SecuredObject>> security_chain(
    const std::filesystem::path& file) {
  const auto real = final_path(file);
  if (!real) return std::nullopt;
  const TrustedSids trusted;
  std::vector<SecuredObject> chain;
  std::filesystem::path current = *real;
  for (;;) {
    auto object = read_object(current, trusted);
    if (!object) return std::nullopt;
    chain.push_back(std::move(*object));
    if (!current.has_relative_path()) break;  // the root
    const std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = parent;
  }
  return chain;
}

}  // namespace corvane_skyloom::platform::win32
