/*
 * Lets one holder at a time own a named guard, by locking a file in a folder private to the user.
 * take() finds the folder, opens the file and locks it; the open descriptor is the held state that
 * publish() and release() check first. publish() writes the holder's process id and hand-over flag
 * into the file, where holder() can read them without the lock. release() also runs on
 * destruction.
 */
#include "corvane_skyloom/platform/session_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "corvane_skyloom/platform/host.h"

namespace corvane_skyloom::platform {

namespace {

std::string os_text(const char* what, int code) {
  return std::string(what) + ": [Errno " + std::to_string(code) + "] " + std::strerror(code);
}

// The user's runtime folder, or a folder of the user's own in the temporary folder. Nothing when
// the folder is not private to the user: a lock anyone can take or read guards nothing.
std::optional<std::filesystem::path> private_folder(std::string& reason) {
  std::filesystem::path folder;
  if (auto runtime = env_var("XDG_RUNTIME_DIR"); runtime && runtime->starts_with("/")) {
    folder = *runtime;
  } else {
    std::error_code error;
    folder = std::filesystem::temp_directory_path(error);
    if (error) folder = "/tmp";
    folder /= "corvane-skyloom-" + std::to_string(::getuid());
    // A folder left from an earlier run is fine here, since the checks below apply to it as well.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      reason = os_text("mkdir", errno);
      return std::nullopt;
    }
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link under this name fails the directory test
  // below.
  if (::lstat(folder.c_str(), &info) != 0) {
    reason = os_text("lstat", errno);
    return std::nullopt;
  }
  // Any right for group or others is refused: mode 0700 leaves 0 after the mask, while 0750 leaves
  // 050.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    reason = folder.string() + " is not a folder private to this user";
    return std::nullopt;
  }
  return folder;
}

}  // namespace

struct SessionGuard::Impl {
  std::filesystem::path file;
  int fd = -1;  // open and locked while the guard is held
};

SessionGuard::SessionGuard(std::string name)
    : name_(std::move(name)), impl_(std::make_unique<Impl>()) {}

SessionGuard::~SessionGuard() {
  release();
}

GuardState SessionGuard::take() {
  if (impl_->fd >= 0) return GuardState::taken;
  failure_reason_.clear();
  const auto folder = private_folder(failure_reason_);
  if (!folder) return GuardState::unavailable;
  impl_->file = *folder / (name_ + ".lock");
  const int fd = ::open(impl_->file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    failure_reason_ = os_text("open", errno);
    return GuardState::unavailable;
  }
  // A lock belongs to the open file, so two guards of one process exclude each other too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because ::close() may change errno and the code decides between a guard held
    // elsewhere and a real failure.
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return GuardState::held_by_another;
    failure_reason_ = os_text("flock", code);
    return GuardState::unavailable;
  }
  impl_->fd = fd;
  return GuardState::taken;
}

void SessionGuard::publish(const GuardHolder& holder) {
  if (impl_->fd < 0) return;
  const std::string record =
      std::to_string(holder.process_id) + (holder.receives_hand_overs ? " 1\n" : " 0\n");
  // Emptied first, so a shorter record leaves no tail of a longer one. A reader arriving in
  // between finds nothing and reports no holder.
  if (::ftruncate(impl_->fd, 0) == 0) {
    [[maybe_unused]] const auto written = ::pwrite(impl_->fd, record.data(), record.size(), 0);
  }
}

std::optional<GuardHolder> SessionGuard::holder() const {
  // The path is known only once take() has found the folder.
  if (impl_->file.empty()) return std::nullopt;
  const int fd = ::open(impl_->file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buffer[32];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  // "<process id> <0|1>\n", exactly.
  const char* const end = buffer + got;
  GuardHolder holder;
  const auto [after_id, error] = std::from_chars(buffer, end, holder.process_id);
  // For "4711 1\n" the number ends at the space and exactly three characters remain. A cut or
  // longer record is rejected.
  if (error != std::errc() || holder.process_id == 0 || end - after_id != 3 || after_id[0] != ' ' ||
      (after_id[1] != '0' && after_id[1] != '1') || after_id[2] != '\n') {
    return std::nullopt;
  }
  holder.receives_hand_overs = after_id[1] == '1';
  return holder;
}

void SessionGuard::release() noexcept {
  // The file is emptied while the lock is still held; after closing, another guard might have
  // published, and its record would be lost. The empty file itself stays.
  if (impl_->fd < 0) return;
  // What was published goes with the holder.
  [[maybe_unused]] const int emptied = ::ftruncate(impl_->fd, 0);
  ::close(std::exchange(impl_->fd, -1));
}

std::uint32_t own_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

void allow_foreground_to(std::uint32_t) {}

}  // namespace corvane_skyloom::platform
