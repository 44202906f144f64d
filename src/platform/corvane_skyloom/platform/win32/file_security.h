// What the library trust decision needs from the file system: a file held open while it is
// judged and loaded, and the access lists of every object that leads to it. Windows only.
//
//   auto held = win32::HeldFile::open(dll_path, error);   // nobody may change it from here on
//   auto facts = win32::candidate_facts(dll_path, *held);  // then dll_trust::judge(*facts)
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "corvane_skyloom/dll_trust.h"
#include "corvane_skyloom/platform/win32/handle.h"

namespace corvane_skyloom::platform::win32 {

// A file opened for reading that nobody may write, rename or delete while it stays open, and the
// path where it really lies (every link followed), as a plain drive or UNC path.
class HeldFile {
 public:
  // Nothing when it cannot be opened, with the system's error code in `error`.
  static std::optional<HeldFile> open(const std::filesystem::path& path, DWORD& error);

  HANDLE handle() const { return handle_.get(); }
  const std::filesystem::path& final_path() const { return final_path_; }

 private:
  HeldFile() = default;
  Handle handle_;
  std::filesystem::path final_path_;
};

// The object at `path` as it lies (a link itself, not what it leads to), then every folder above
// it up to the drive's root, each with its owner, access entries and whether it is a link: a
// junction or symbolic link, or anything that leads elsewhere than its own folder. Nothing when
// any of them cannot be read: the caller then trusts none of it.
std::optional<std::vector<dll_trust::SecuredObject>> security_chain(
    const std::filesystem::path& path);

// The held file where it really lies, read through its handle, then every folder above it.
std::optional<std::vector<dll_trust::SecuredObject>> security_chain(const HeldFile& file);

// Both chains of a candidate: `searched` as it lies and the file held open for it.
std::optional<dll_trust::Candidate> candidate_facts(const std::filesystem::path& searched,
                                                    const HeldFile& file);

}  // namespace corvane_skyloom::platform::win32
