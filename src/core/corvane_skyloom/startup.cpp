#include "corvane_skyloom/startup.h"

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom::startup {

namespace {

// The truth of a stored JSON value: false, zero, "", [] and {} are off; anything else is on.
bool truth(const nlohmann::ordered_json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  // json::empty() is false for every string, so the text itself is asked.
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  if (value.is_binary()) return !value.get_binary().empty();
  return true;
}

}  // namespace

bool supported(const platform::RunKey& key) {
  return key.supported();
}

std::string executable_path() {
  return text::path_to_utf8(platform::executable_path());
}

std::string command_line() {
  // Quoted: an unquoted path with spaces would let another program be started in its place.
  return "\"" + executable_path() + "\" " + std::string(TRAY_ARGUMENT);
}

std::optional<std::string> registered_command(platform::RunKey& key) {
  if (!key.supported()) return std::nullopt;
  try {
    return key.read(VALUE_NAME);
  } catch (const std::exception& error) {
    get_logger().warning("Could not read start-with-Windows entry: %s", error.what());
    return std::nullopt;
  }
}

bool turned_off_by_user(platform::RunKey& key) {
  if (!key.supported()) return false;
  try {
    return key.turned_off_by_user(VALUE_NAME);
  } catch (const std::exception& error) {
    get_logger().warning("Could not read start-with-Windows entry: %s", error.what());
    return false;
  }
}

bool is_start_with_windows(platform::RunKey& key) {
  // What Windows will do at sign-in: the value is there and the user has not switched it off.
  return registered_command(key).has_value() && !turned_off_by_user(key);
}

bool set_start_with_windows(platform::RunKey& key, bool enabled) {
  auto& log = get_logger();
  if (!key.supported()) {
    log.info("Start-with-Windows requested on a non-Windows host; ignored");
    return false;
  }
  try {
    const std::string wanted = command_line();
    // Read here, not through registered_command: a key that cannot be read is a failure to
    // report, never "already disabled".
    const std::optional<std::string> current = key.read(VALUE_NAME);
    if (enabled) {
      if (current == wanted) {
        log.info("Start-with-Windows already registered; leaving unchanged");
      } else {
        key.write(VALUE_NAME, wanted);
        log.info("%s will start with Windows: %s", APP_NAME, wanted);
      }
      if (key.turned_off_by_user(VALUE_NAME)) {
        key.turn_on_for_user(VALUE_NAME);
        log.info("Start-with-Windows turned back on in Windows' startup apps");
      }
    } else {
      if (!current) {
        log.info("Start-with-Windows already disabled");
      } else {
        key.remove(VALUE_NAME);
        log.info("%s start-with-Windows entry removed", APP_NAME);
      }
    }
    return is_start_with_windows(key) == enabled;
  } catch (const std::exception& error) {
    log.warning("Could not update start-with-Windows: %s", error.what());
    return false;
  }
}

bool apply_startup_preference(platform::RunKey& key) {
  const nlohmann::ordered_json settings = config::load_settings();
  const auto stored = settings.find(SETTING);
  const bool first_run = stored == settings.end() || stored->is_null();
  bool wish = true;
  if (first_run) {
    get_logger().info("First run \xE2\x80\x94 enabling start-with-Windows by default");
  } else {
    wish = truth(*stored);
  }
  if (!key.supported()) {
    if (first_run) config::save_settings({{std::string(SETTING), false}});
    return false;
  }
  if (wish && turned_off_by_user(key)) {
    // The user switched it off in Task Manager or Settings: that choice stands, and the stored
    // wish stays as it was, so that the entry is neither removed nor forced back on.
    get_logger().info(
        "Start-with-Windows is turned off in Windows' startup apps; leaving it that way");
    if (first_run) config::save_settings({{std::string(SETTING), true}});
    return false;
  }
  const bool applied = set_start_with_windows(key, wish);
  const bool now_on = wish && applied;
  config::save_settings({{std::string(SETTING), now_on}});
  return now_on;
}

std::string status_text(platform::RunKey& key) {
  if (!key.supported()) return "Disabled (Windows only)";
  // "Disabled" also when the user switched the entry off in Windows' startup apps.
  return is_start_with_windows(key) ? "Enabled" : "Disabled";
}

}  // namespace corvane_skyloom::startup
