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
  if (value.is_string() || value.is_array() || value.is_object() || value.is_binary()) {
    return !value.empty();
  }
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

bool is_start_with_windows(platform::RunKey& key) {
  return registered_command(key).has_value();
}

bool set_start_with_windows(platform::RunKey& key, bool enabled) {
  auto& log = get_logger();
  if (!key.supported()) {
    log.info("Start-with-Windows requested on a non-Windows host; ignored");
    return false;
  }
  try {
    const std::string wanted = command_line();
    const std::optional<std::string> current = registered_command(key);
    if (enabled) {
      if (current == wanted) {
        log.info("Start-with-Windows already registered; leaving unchanged");
      } else {
        key.write(VALUE_NAME, wanted);
        log.info("%s will start with Windows: %s", APP_NAME, wanted);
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
  const bool applied = set_start_with_windows(key, wish);
  const bool now_on = wish && applied;
  config::save_settings({{std::string(SETTING), now_on}});
  return now_on;
}

std::string status_text(platform::RunKey& key) {
  if (!key.supported()) return "Disabled (Windows only)";
  return is_start_with_windows(key) ? "Enabled" : "Disabled";
}

}  // namespace corvane_skyloom::startup
