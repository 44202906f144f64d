#include "corvane_skyloom/settings_view.h"

#include <exception>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/startup.h"
#include "corvane_skyloom/storage.h"

namespace corvane_skyloom::settings_view {
namespace {

// Reading the key never throws (failures read as not registered); this keeps a stand-in key that
// does from ending the window's handler.
bool registered(platform::RunKey& key) {
  try {
    return startup::is_start_with_windows(key);
  } catch (const std::exception&) {
    return false;
  }
}

std::string fresh_status(platform::RunKey& key) {
  try {
    return startup::status_text(key);
  } catch (const std::exception&) {
    return "Disabled";
  }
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
  lines.checked = registered(key);
  lines.status = status_line(fresh_status(key));
  return lines;
}

ToggleOutcome toggle(platform::RunKey& key, bool wanted, const SaveSettings& save) {
  bool ok = false;
  try {
    ok = startup::set_start_with_windows(key, wanted);
  } catch (const std::exception& error) {
    get_logger().warning("Could not update start-with-Windows: %s", error.what());
  }
  std::optional<std::string> save_failure;
  try {
    save(nlohmann::ordered_json{{std::string(startup::SETTING), wanted && ok}});
  } catch (const std::exception& error) {
    save_failure = error.what();
  } catch (...) {
    save_failure = "unknown error";
  }

  ToggleOutcome outcome;
  outcome.checked = registered(key);
  outcome.status_line = status_line(fresh_status(key));
  if (!ok) outcome.info_box = std::string(NOT_AVAILABLE_TEXT);
  if (save_failure) {
    get_logger().error("Could not save the start-with-Windows setting: %s", *save_failure);
    const std::string text =
        "The setting could not be saved: " + logging_setup::redact(*save_failure);
    outcome.info_box = outcome.info_box ? *outcome.info_box + "\n\n" + text : text;
  }
  return outcome;
}

}  // namespace corvane_skyloom::settings_view
