// Stand-ins for the user's Run key and the shell, with failures on demand.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/platform/host_services.h"
#include "corvane_skyloom/platform/run_key.h"

namespace skyloom_test {

// A Run key in memory. An unsupported key (not Windows) refuses every change; `refuse_*` make one
// operation fail with `refusal`, the system's text; `writes_vanish` makes writes succeed without
// leaving a value, as when something else removes it at once; `user_off` is the switch in
// Windows' startup apps.
class FakeRunKey final : public corvane_skyloom::platform::RunKey {
 public:
  using RunKeyError = corvane_skyloom::platform::RunKeyError;

  bool is_supported = true;
  std::map<std::string, std::string, std::less<>> values;
  bool refuse_read = false;
  bool refuse_write = false;
  bool refuse_remove = false;
  bool refuse_switch_read = false;
  std::string refusal = "[WinError 5] Access is denied.";
  bool writes_vanish = false;
  bool user_off = false;
  int writes = 0;
  int removals = 0;

  bool supported() const override { return is_supported; }
  bool turned_off_by_user(std::string_view) override {
    if (refuse_switch_read) throw RunKeyError(refusal);
    return user_off;
  }
  void turn_on_for_user(std::string_view) override { user_off = false; }
  std::optional<std::string> read(std::string_view name) override {
    if (refuse_read) throw RunKeyError(refusal);
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  void write(std::string_view name, std::string_view data) override {
    if (!is_supported || refuse_write) throw RunKeyError(refusal);
    ++writes;
    if (!writes_vanish) values[std::string(name)] = data;
  }
  void remove(std::string_view name) override {
    if (!is_supported || refuse_remove) throw RunKeyError(refusal);
    ++removals;
    values.erase(std::string(name));
  }
};

// The shell: records every address and folder handed to it. Any thread.
class FakeHost final : public corvane_skyloom::platform::HostServices {
 public:
  std::optional<std::string> computer_name() override { return "TEST-PC"; }
  void open_with_shell(const std::string& address) override {
    std::lock_guard guard(lock);
    opened.push_back(address);
  }
  std::optional<std::string> show_folder(const std::filesystem::path& folder) override {
    std::lock_guard guard(lock);
    folders.push_back(folder);
    return folder_failure;
  }

  std::mutex lock;
  std::vector<std::string> opened;
  std::vector<std::filesystem::path> folders;
  std::optional<std::string> folder_failure;
};

}  // namespace skyloom_test
