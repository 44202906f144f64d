// Helpers shared by the test suites: private temporary folders, scoped environment variables and
// whole-file reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace skyloom_test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes a folder and everything in it, each entry once, deepest first, ignoring failures. Unlike
// std::filesystem::remove_all it never waits: under Wine a file deleted while another handle
// holds it (the program's log, shared for deletion) stays listed, and remove_all would spin.
void remove_tree(const std::filesystem::path& root);

// Sets (or, with nullopt, unsets) an environment variable and restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Sets an environment variable for the process (UTF-8 value; nullopt unsets it).
void set_env(const std::string& name, const std::optional<std::string>& value);

// Points APPDATA at a private folder so the data folder is Corvane/Skyloom inside it.
class ScopedDataHome {
 public:
  ScopedDataHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / "Corvane" / "Skyloom"; }

 private:
  TempDir dir_;
  ScopedEnv appdata_;
  ScopedEnv xdg_;
};

// While it lives, the existing file `path` can still be read but replacing it fails for real: on
// Windows the file is held open without sharing deletion, as a virus scanner may hold it;
// elsewhere the process may write no byte to any file at all (a file-size limit of zero), which
// binds root as well, where a read-only folder would not.
class RefusedReplacement {
 public:
  explicit RefusedReplacement(const std::filesystem::path& path);
  ~RefusedReplacement();
  RefusedReplacement(const RefusedReplacement&) = delete;
  RefusedReplacement& operator=(const RefusedReplacement&) = delete;

 private:
  void* held_ = nullptr;              // Windows: the handle
  unsigned long long old_limit_ = 0;  // elsewhere: the soft limit to restore
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace skyloom_test
