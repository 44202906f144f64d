// The access lists of a file and of every folder that leads to it, read into the portable
// description that dll_trust judges. Windows only.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "corvane_skyloom/dll_trust.h"

namespace corvane_skyloom::platform::win32 {

// The file itself (after following links to where it really lies), then its folder, then every
// folder above it up to the drive's root, each with its owner and access entries. Nothing when any
// of them cannot be read: the caller then trusts none of it.
std::optional<std::vector<dll_trust::SecuredObject>> security_chain(
    const std::filesystem::path& file);

}  // namespace corvane_skyloom::platform::win32
