#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/text.h"

#ifdef _WIN32
#include <windows.h>

#include "corvane_skyloom/platform/win32/unicode.h"
#else
#include <sys/resource.h>

#include <csignal>
#endif

namespace skyloom_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device entropy;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = fs::temp_directory_path() /
                               ("skyloom-test-" + std::to_string(entropy()) + "-" +
                                std::to_string(stamp % 100000) + "-" + std::to_string(counter++));
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Undo read-only marks that a test may have left so the folder can go.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  remove_tree(path_);
}

void remove_tree(const fs::path& root) {
  std::error_code ignored;
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    entries.push_back(it->path());
  }
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
    fs::remove(*entry, ignored);
  fs::remove(root, ignored);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const std::wstring wide_name = corvane_skyloom::platform::win32::widen(name);
  SetEnvironmentVariableW(
      wide_name.c_str(), value ? corvane_skyloom::platform::win32::widen(*value).c_str() : nullptr);
  // Keep the C runtime's copy in step for code that reads it through getenv.
  _wputenv_s(wide_name.c_str(),
             value ? corvane_skyloom::platform::win32::widen(*value).c_str() : L"");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(corvane_skyloom::platform::env_var(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  set_env(name_, previous_);
}

ScopedDataHome::ScopedDataHome()
    : appdata_("APPDATA", corvane_skyloom::text::path_to_utf8(dir_.path())),
      xdg_("XDG_CONFIG_HOME", std::nullopt) {}

#ifdef _WIN32
RefusedReplacement::RefusedReplacement(const fs::path& path) {
  held_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold the file open");
}

RefusedReplacement::~RefusedReplacement() {
  CloseHandle(held_);
}
#else
RefusedReplacement::RefusedReplacement(const fs::path&) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("getrlimit failed");
  old_limit_ = limit.rlim_cur;
  // A write past the limit fails with EFBIG instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = 0;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

RefusedReplacement::~RefusedReplacement() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(old_limit_);
  ::setrlimit(RLIMIT_FSIZE, &limit);
}
#endif

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + corvane_skyloom::text::path_to_utf8(path));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + corvane_skyloom::text::path_to_utf8(path));
}

}  // namespace skyloom_test
