#include "corvane_skyloom/settings_view.h"

#include <exception>
#include <optional>
#include <utility>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/startup.h"
#include "corvane_skyloom/storage.h"
#include "corvane_skyloom/update_check.h"

namespace corvane_skyloom::settings_view {
namespace {

// The Run key as the window uses it: every registry failure passes through as before, and the
// last one's text is kept, so the window can say why a setting could not be read or changed.
class WatchedKey final : public platform::RunKey {
  template <typename Operation>
  auto watched(Operation operation) {
    try {
      return operation();
    } catch (const std::exception& error) {
      failure_ = logging_setup::redact(error.what());
      throw;
    }
  }

 public:
  explicit WatchedKey(platform::RunKey& key) : key_(key) {}
  bool supported() const override { return key_.supported(); }
  std::optional<std::string> read(std::string_view name) override {
    return watched([&] { return key_.read(name); });
  }
  void write(std::string_view name, std::string_view data) override {
    watched([&] { key_.write(name, data); });
  }
  void remove(std::string_view name) override {
    watched([&] { key_.remove(name); });
  }
  bool turned_off_by_user(std::string_view name) override {
    return watched([&] { return key_.turned_off_by_user(name); });
  }
  void turn_on_for_user(std::string_view name) override {
    watched([&] { key_.turn_on_for_user(name); });
  }
  // The last failure's text since the last call, if any.
  std::optional<std::string> take_failure() { return std::exchange(failure_, std::nullopt); }

 private:
  platform::RunKey& key_;
  std::optional<std::string> failure_;
};

// Reading the key never throws (failures read as not registered); this keeps a stand-in key that
// does from ending the window's handler.
bool registered(platform::RunKey& key) {
  try {
    return startup::is_start_with_windows(key);
  } catch (const std::exception&) {
    return false;
  }
}

// The status line, read afresh; a registry that cannot be read says so, with the reason.
std::string fresh_status_line(WatchedKey& key) {
  std::string status;
  try {
    status = startup::status_text(key);
  } catch (const std::exception&) {
    status = "Disabled";
  }
  if (const auto failure = key.take_failure()) {
    status = std::string(READ_FAILED_STATUS) + " (" + *failure + ")";
  }
  return status_line(status);
}

}  // namespace

std::string device_line(const std::optional<std::string>& token) {
  return "Device: " + storage::describe(token);
}

std::string address_line(std::string_view api_base) {
  return "API base: " + std::string(api_base);
}

std::string status_line(std::string_view status) {
  return "Start with Windows: " + std::string(status);
}

SettingsLines opening_lines(const std::optional<std::string>& token, platform::RunKey& key) {
  SettingsLines lines;
  lines.device = device_line(token);
  lines.address = address_line(logging_setup::redact(config::api_base()));
  WatchedKey watched(key);
  lines.checked = registered(watched);
  lines.status = fresh_status_line(watched);
  return lines;
}

ToggleOutcome toggle(platform::RunKey& key, bool wanted, const SaveSettings& save) {
  WatchedKey watched(key);
  bool ok = false;
  try {
    ok = startup::set_start_with_windows(watched, wanted);
  } catch (const std::exception& error) {
    get_logger().warning("Could not update start-with-Windows: %s", error.what());
  }
  const std::optional<std::string> change_failure = watched.take_failure();
  std::optional<std::string> save_failure;
  try {
    save(nlohmann::ordered_json{{std::string(startup::SETTING), wanted && ok}});
  } catch (...) {
    save_failure = platform::describe_current_exception();
  }

  ToggleOutcome outcome;
  outcome.checked = registered(watched);
  outcome.status_line = fresh_status_line(watched);
  if (!ok && !key.supported()) {
    outcome.info_box = std::string(NOT_AVAILABLE_TEXT);
  } else if (!ok) {
    outcome.info_box =
        std::string(CHANGE_FAILED_TEXT) + change_failure.value_or(std::string(DID_NOT_STICK));
  }
  if (save_failure) {
    get_logger().error("Could not save the start-with-Windows setting: %s", *save_failure);
    const std::string text =
        "The setting could not be saved: " + logging_setup::redact(*save_failure);
    outcome.info_box = outcome.info_box ? *outcome.info_box + "\n\n" + text : text;
  }
  return outcome;
}

bool updates_checked(const nlohmann::ordered_json& settings) {
  return update_check::checking_enabled(settings, false);
}

UpdatesToggle toggle_updates(bool wanted, const SaveSettings& save) {
  try {
    save(nlohmann::ordered_json{{std::string(update_check::SETTING_KEY), wanted}});
    return {wanted, std::nullopt};
  } catch (...) {
    const std::string failure = platform::describe_current_exception();
    get_logger().error("Could not save the update-check setting: %s", failure);
    // The file still holds the previous choice: the box shows it.
    return {!wanted, "The setting could not be saved: " + logging_setup::redact(failure)};
  }
}

}  // namespace corvane_skyloom::settings_view
