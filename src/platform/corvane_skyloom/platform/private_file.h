// Files replaced whole, so that a crash or a failed write never leaves a half-written file.
//
//   platform::write_private_file(path, bytes);   // throws std::filesystem::filesystem_error
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane_skyloom::platform {

// Replaces the file at `path` with `bytes`. The new content is written to a fresh file in the same
// folder that only the current user can read and write (mode 0600; on Windows an access list that
// grants the current user alone and inherits nothing), which then takes the place of `path`, so a
// failed write leaves the previous file as it was and the content is never readable by others.
// Restricting access where the file system cannot express it is skipped silently.
// Throws std::filesystem::filesystem_error when the file cannot be written.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file at `path` with `bytes` the same way (a flushed file in the same folder moved
// over the old one, with write-through on Windows), keeping the folder's ordinary access rules.
// Throws std::filesystem::filesystem_error when the file cannot be written.
void replace_file(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` to the existing file at `path` and forces them to the disk before returning.
// The file keeps its access rules (create it with write_private_file to make it owner-only); a
// missing file is an error, never created here. Throws std::filesystem::filesystem_error.
void append_to_file(const std::filesystem::path& path, std::string_view bytes);

// What both do, the one part each platform writes its own way: `bytes` into a fresh file in the
// same folder (owner-only when `owner_only`), flushed, then moved over `path`.
void write_through_temp(const std::filesystem::path& path, std::string_view bytes, bool owner_only);

// Removes the temporary files that writes of `path` left in its folder when the process ended
// between creating one and moving it into place (a crash, a power cut). Other files are left
// alone, and a temporary file that cannot be removed is skipped.
void remove_leftover_temporaries(const std::filesystem::path& path);

// Whether `candidate` is a file name that writes of the file named `file_name` give their
// temporary files on this platform.
bool is_temporary_name(const std::filesystem::path& file_name,
                       const std::filesystem::path& candidate);

}  // namespace corvane_skyloom::platform
