/*
 * Gathers owners and access lists for a file and the folders above it, so that trust can be judged
 * from plain data. HeldFile::open pins a file and records where it really lies; candidate_facts
 * then builds two chains, one from the searched path and one through the held handle. Both chains
 * split a path into steps, open them one by one and translate the security descriptors, with
 * TrustedSids turning SIDs into principals. A step that cannot be opened or read voids the whole
 * chain instead of shortening it.
 */
#include "corvane_skyloom/platform/win32/file_security.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

#include "corvane_skyloom/platform/win32/handle.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform::win32 {

namespace {

using dll_trust::AccessEntry;
using dll_trust::Principal;
using dll_trust::Rights;
using dll_trust::SecuredObject;
using LocalMemory = win32::Local<>;
using UniqueHandle = win32::Handle;

// The TrustedInstaller service, which owns the system's own files.
constexpr wchar_t TRUSTED_INSTALLER_SID[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The four principals that may change what is loaded, as SIDs.
class TrustedSids {
 public:
  // If the installer or user lookup fails, its member stays empty and principal_of skips that
  // comparison.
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
      // This call passes no buffer and only learns the size; the next one fills it. TOKEN_USER
      // holds a pointer to a SID stored in the same buffer, so user_ must keep these bytes as long
      // as principal_of is in use.
      GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
      user_.resize(needed);
      if (needed == 0 || !GetTokenInformation(token, TokenUser, user_.data(), needed, &needed)) {
        user_.clear();
      }
    }
  }

  // The first match wins: in a process running as LocalSystem, its own SID is reported as system,
  // not as current_user. A null or malformed SID gets the same answer as a stranger's.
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
  // Generic bits are widened first because the tests below look at specific bits only. GENERIC_ALL
  // ends up setting all four rights, since FILE_ALL_ACCESS contains DELETE, WRITE_DAC and
  // WRITE_OWNER; GENERIC_WRITE sets write and append alone.
  if (mask & GENERIC_ALL) mask |= FILE_ALL_ACCESS;
  if (mask & GENERIC_WRITE) mask |= FILE_GENERIC_WRITE;
  // On a folder these two bits mean adding a file and adding a subfolder, so one reading serves
  // both kinds of object.
  rights.write = (mask & FILE_WRITE_DATA) != 0;
  rights.append = (mask & FILE_APPEND_DATA) != 0;
  rights.remove = (mask & (DELETE | FILE_DELETE_CHILD)) != 0;
  rights.change_owner_or_permissions = (mask & (WRITE_DAC | WRITE_OWNER)) != 0;
  return rights;
}

// The owner and access list of an open object.
std::optional<SecuredObject> read_object(HANDLE handle, const std::filesystem::path& path,
                                         const TrustedSids& trusted) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return std::nullopt;
  // The owner and dacl pointers lead into this one block, so it must outlive the loop below.
  const LocalMemory owned(descriptor);

  SecuredObject object;
  object.path = narrow(path.wstring());
  object.owner = trusted.principal_of(owner);
  if (dacl == nullptr) return object;  // no list at all: open to everyone
  std::vector<AccessEntry> entries;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* raw = nullptr;
    // A partly read list could hide a grant, so one unreadable entry discards the object.
    if (!GetAce(dacl, index, &raw)) return std::nullopt;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AccessEntry entry;
    // An inherit-only entry applies to children and not to this object; it is kept and marked
    // rather than dropped.
    entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_DENIED_ACE_TYPE: {
        // Both kinds share the layout: header, mask, then the SID.
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        entry.allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
        // SidStart is the first DWORD of a variable-length SID stored in place, so its address is
        // the SID's address.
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
  // Assigned even when the list has zero entries, whereas the return for a missing list leaves the
  // member at its default.
  object.entries = std::move(entries);
  return object;
}

// Opened to read its access list and attributes only; `follow` false opens a link itself.
UniqueHandle open_object(const std::filesystem::path& path, bool follow) {
  // CreateFileW opens folders only with FILE_FLAG_BACKUP_SEMANTICS, and GetSecurityInfo needs
  // READ_CONTROL to read the owner and access list.
  HANDLE handle = CreateFileW(
      path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Where an open object lies, as a plain drive or UNC path.
std::optional<std::filesystem::path> final_path_of(HANDLE handle) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    if (length == 0) return std::nullopt;
    // On success the length leaves out the terminator and is below the buffer size. Otherwise it
    // is the size required, and the loop tries again with a larger buffer.
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length + 1);
  }
  // The UNC form must be tested first, because the shorter prefix matches it too. Dropping 8
  // characters and putting two backslashes back turns \\?\UNC\server\share\x into
  // \\server\share\x.
  if (buffer.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path(L"\\\\" + buffer.substr(8));
  if (buffer.starts_with(L"\\\\?\\")) return std::filesystem::path(buffer.substr(4));
  return std::filesystem::path(buffer);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto trimmed = [](std::wstring text) {
    while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/'))
      text.pop_back();
    return text;
  };
  return CompareStringOrdinal(trimmed(a.wstring()).c_str(), -1, trimmed(b.wstring()).c_str(), -1,
                              TRUE) == CSTR_EQUAL;
}

// `path`, then each folder above it up to its root.
std::vector<std::filesystem::path> path_and_folders_above(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> steps;
  std::filesystem::path current = path;
  for (;;) {
    steps.push_back(current);
    // For C:\a\b.dll the steps are C:\a\b.dll, C:\a and C:\, where nothing relative remains. A
    // relative path ends at the empty parent test below instead.
    if (!current.has_relative_path()) break;  // the root
    std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  return steps;
}

}  // namespace

std::optional<HeldFile> HeldFile::open(const std::filesystem::path& path, DWORD& error) {
  // Shared for reading only: no writer, no rename and no delete until the handle is closed.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return std::nullopt;
  }
  HeldFile file;
  file.handle_.reset(handle);
  auto final_path = final_path_of(handle);
  if (!final_path) {
    // The code is read before the return destroys `file`, since closing its handle could change
    // the last error.
    error = GetLastError();
    return std::nullopt;
  }
  file.final_path_ = std::move(*final_path);
  return file;
}

std::optional<std::vector<dll_trust::SecuredObject>> security_chain(
    const std::filesystem::path& path) {
  const TrustedSids trusted;
  // Dot and dot-dot parts are resolved in the text first, so that they do not appear as steps of
  // their own.
  const auto steps = path_and_folders_above(path.lexically_normal());
  std::vector<SecuredObject> chain;
  std::vector<std::filesystem::path> reached;  // where each step leads, links followed
  std::vector<std::filesystem::path> own_names;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const std::filesystem::path& step = steps[index];
    const bool root = index + 1 == steps.size();
    // The root has no folder above it to be compared with, so it is opened once, with links
    // followed, and `followed` stays empty.
    const UniqueHandle itself = open_object(step, root);
    const UniqueHandle followed = root ? nullptr : open_object(step, true);
    if (!itself || (!root && !followed)) return std::nullopt;
    auto object = read_object(itself.get(), step, trusted);
    auto leads_to = final_path_of(root ? itself.get() : followed.get());
    if (!object || !leads_to) return std::nullopt;
    if (!root) {
      // Windows names junctions and symbolic links by the reparse attribute, Wine its own
      // symbolic folder links only; a file link under Wine shows as a different final path.
      const DWORD attributes = GetFileAttributesW(step.c_str());
      FILE_ATTRIBUTE_TAG_INFO tag{};
      const bool tagged =
          GetFileInformationByHandleEx(itself.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
          (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      // Either source is enough to mark a link: the attributes read through the handle or those
      // read by name.
      object->link = tagged || (attributes != INVALID_FILE_ATTRIBUTES &&
                                (attributes & FILE_ATTRIBUTE_REPARSE_POINT));
      const auto own_path = final_path_of(itself.get());
      if (!own_path) return std::nullopt;
      // The name is taken from the final path and not from the step, so a short name such as
      // PROGRA~1 does not look like a link. The root adds no name, which leaves this list one
      // shorter than the chain.
      own_names.push_back(own_path->filename());
    }
    chain.push_back(std::move(*object));
    reached.push_back(std::move(*leads_to));
  }
  // Anything that leads elsewhere than into the folder it lies in is a link as well.
  for (std::size_t index = 0; index + 1 < chain.size(); ++index) {
    if (!same_path(reached[index], reached[index + 1] / own_names[index])) chain[index].link = true;
  }
  return chain;
}

std::optional<std::vector<dll_trust::SecuredObject>> security_chain(const HeldFile& file) {
  const TrustedSids trusted;
  const auto steps = path_and_folders_above(file.final_path());
  std::vector<SecuredObject> chain;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    // Step 0 is read through the handle already held, so the facts belong to the very file that
    // was opened, even if its name has come to mean another. The folders above are opened by name.
    const UniqueHandle folder = index == 0 ? nullptr : open_object(steps[index], true);
    if (index > 0 && !folder) return std::nullopt;
    auto object = read_object(index == 0 ? file.handle() : folder.get(), steps[index], trusted);
    if (!object) return std::nullopt;
    chain.push_back(std::move(*object));
  }
  return chain;
}

// The two chains differ when a link lies on the searched path: one describes the way to the file,
// the other the place where it lies. Both are needed, so a failure of either gives nothing.
std::optional<dll_trust::Candidate> candidate_facts(const std::filesystem::path& searched,
                                                    const HeldFile& file) {
  auto searched_chain = security_chain(searched);
  if (!searched_chain) return std::nullopt;
  auto opened_chain = security_chain(file);
  if (!opened_chain) return std::nullopt;
  return dll_trust::Candidate{std::move(*searched_chain), std::move(*opened_chain)};
}

}  // namespace corvane_skyloom::platform::win32
