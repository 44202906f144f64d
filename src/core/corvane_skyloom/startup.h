// Start with Windows: the program's value under the user's Run key, reconciled at every launch with
// the "start_with_windows" setting. The key is passed in, so every rule runs against a stand-in.
//
//   platform::RunKey& key = *services.run_key;   // opened once, by the process entry
//   startup::apply_startup_preference(key);
//   log.info("Start with Windows: %s", startup::status_text(key));
//
// Only Windows has the feature; elsewhere the operations report it unavailable and change nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane_skyloom/platform/run_key.h"

namespace corvane_skyloom::startup {

// Under HKEY_CURRENT_USER.
inline constexpr std::string_view RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view VALUE_NAME = "CorvaneSkyloom";
inline constexpr std::string_view SETTING = "start_with_windows";
// The argument that makes the automatic launch start hidden in the tray.
inline constexpr std::string_view TRAY_ARGUMENT = "--tray";

// True only where the key exists at all: on Windows.
bool supported(const platform::RunKey& key);

// The absolute path of the running executable, links and relative parts resolved.
std::string executable_path();

// The command the Run value should hold: "\"<executable_path>\" --tray".
std::string command_line();

// The data of the program's Run value, or nothing when there is none, when it cannot be read
// (logged as a warning) or when the host is not Windows.
std::optional<std::string> registered_command(platform::RunKey& key);

// Whether Windows will start the program at sign-in: its value exists, whatever its data, and the
// user has not switched it off in Task Manager or the Settings app. Read afresh at every call.
bool is_start_with_windows(platform::RunKey& key);

// Whether the user switched the program's value off in Windows' startup apps (a failure to tell
// is logged as a warning and counts as not switched off).
bool turned_off_by_user(platform::RunKey& key);

// Makes the key match the wish, writing only when it differs; turning it on also turns the user's
// startup-apps switch back on. True when afterwards is_start_with_windows matches the wish; false
// on failure (logged; a key that cannot be read is one) and on hosts other than Windows.
bool set_start_with_windows(platform::RunKey& key, bool enabled);

// Reconciles the stored preference with the key (on by default at the first run), stores the
// outcome and returns whether start-with-Windows is now on. An entry the user switched off in
// Windows' startup apps is left as it is, and the stored wish with it. A failure to save the
// settings throws.
bool apply_startup_preference(platform::RunKey& key);

// "Enabled", "Disabled" or "Disabled (Windows only)"; follows the key, not the setting.
std::string status_text(platform::RunKey& key);

}  // namespace corvane_skyloom::startup
