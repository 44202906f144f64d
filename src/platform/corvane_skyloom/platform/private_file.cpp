// The part of private_file.h that is the same on every platform: the two writers, and finding the
// temporary files that an interrupted write left, by the platform's own naming.
#include "corvane_skyloom/platform/private_file.h"

#include <system_error>

namespace corvane_skyloom::platform {

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  write_through_temp(path, bytes, /*owner_only=*/true);
}

void replace_file(const std::filesystem::path& path, std::string_view bytes) {
  write_through_temp(path, bytes, /*owner_only=*/false);
}

void remove_leftover_temporaries(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const fs::path name = path.filename();
  std::error_code error;
  for (fs::directory_iterator it(path.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    // On Windows a file that another writer still holds open cannot be removed, and stays.
    if (is_temporary_name(name, it->path().filename()) && it->is_regular_file(ignored)) {
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace corvane_skyloom::platform
