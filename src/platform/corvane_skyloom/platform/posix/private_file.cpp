#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "corvane_skyloom/platform/private_file.h"

namespace corvane_skyloom::platform {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(error, std::generic_category()));
}

// Closes the descriptor and removes the temporary file unless the write was completed.
struct TempFile {
  std::string name;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd != -1) ::close(fd);
    if (!keep) ::unlink(name.c_str());
  }
};

// Temporary files are named "<file>.XXXXXX.tmp", the six characters chosen by mkstemps.
constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::size_t TEMP_UNIQUE_CHARS = 6;

bool is_temporary_of(const std::string& file_name, const std::string& candidate) {
  if (candidate.size() != file_name.size() + 1 + TEMP_UNIQUE_CHARS + TEMP_SUFFIX.size() ||
      !candidate.starts_with(file_name + ".") || !candidate.ends_with(TEMP_SUFFIX)) {
    return false;
  }
  const std::string_view unique =
      std::string_view(candidate).substr(file_name.size() + 1, TEMP_UNIQUE_CHARS);
  return std::all_of(unique.begin(), unique.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

void write_through_temp(const std::filesystem::path& path, std::string_view bytes,
                        bool owner_only) {
  // mkstemps creates the file with mode 0600 under a unique name, so two writers never share it.
  TempFile temp;
  temp.name = path.string() + ".XXXXXX" + std::string(TEMP_SUFFIX);
  temp.fd = ::mkstemps(temp.name.data(), static_cast<int>(TEMP_SUFFIX.size()));
  if (temp.fd == -1) {
    temp.keep = true;  // nothing was created
    fail("cannot create file", path, errno);
  }
  if (owner_only) {
    // The mode is set explicitly as well; a file system without modes refuses, which is fine.
    (void)::fchmod(temp.fd, S_IRUSR | S_IWUSR);
  } else {
    // The replaced file's mode carries over; a new file is readable by all, writable by its owner.
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    (void)::fchmod(temp.fd, mode);
  }

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(temp.fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file", path, errno);
    }
    done += static_cast<std::size_t>(written);
  }
  if (::fsync(temp.fd) != 0 && errno != EINVAL && errno != EROFS) {
    fail("cannot write file", path, errno);
  }
  const int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) fail("cannot write file", path, errno);
  if (::rename(temp.name.c_str(), path.c_str()) != 0) fail("cannot replace file", path, errno);
  temp.keep = true;
}

void append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd == -1) fail("cannot open file", path, errno);
  TempFile file;  // only for closing: the file itself stays
  file.fd = fd;
  file.keep = true;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file", path, errno);
    }
    done += static_cast<std::size_t>(written);
  }
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) fail("cannot write file", path, errno);
}

bool is_temporary_name(const std::filesystem::path& file_name,
                       const std::filesystem::path& candidate) {
  return is_temporary_of(file_name.string(), candidate.string());
}

}  // namespace corvane_skyloom::platform
