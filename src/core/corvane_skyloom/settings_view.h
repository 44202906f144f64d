// What the settings window shows and what its start-with-Windows check box does, apart from the
// window itself: the window puts these texts on screen, shows `checked` in the check box and, when
// a change asks for it, an information box.
//
//   platform::RunKey& key = *services.run_key;
//   SettingsLines lines = settings_view::opening_lines(app.token(), key);
//   ...  // on a click, with the check box already showing the new choice:
//   ToggleOutcome out = settings_view::toggle(key, box.checked());
//   box.set_checked(out.checked); status.set_text(out.status_line);
//   if (out.info_box) message_box(settings_view::INFO_BOX_TITLE, *out.info_box);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/platform/run_key.h"

namespace corvane_skyloom::settings_view {

inline constexpr std::string_view WINDOW_TITLE = "Skyloom settings";
inline constexpr int WINDOW_WIDTH = 460;
inline constexpr int WINDOW_HEIGHT = 360;
inline constexpr int WRAP_WIDTH = 420;
inline constexpr std::string_view HEADING = "Settings";
inline constexpr std::string_view CHECKBOX_LABEL =
    "Start Corvane Skyloom with Windows (starts minimised to tray)";
inline constexpr std::string_view UPDATES_CHECKBOX_LABEL = "Check for updates automatically";
// Under the updates check box when an administrator's policy turned checks off.
inline constexpr std::string_view UPDATES_POLICY_TEXT =
    "Update checks are turned off by your administrator.";
inline constexpr std::string_view NOTE =
    "Skyloom waits quietly in the tray and connects to MSFS automatically whenever the simulator "
    "starts. Diagnostic logs are written to your Corvane\\Skyloom\\logs folder.";
inline constexpr std::string_view INFO_BOX_TITLE = APP_NAME;
inline constexpr std::string_view NOT_AVAILABLE_TEXT =
    "Start-with-Windows is only available on Windows.";
// Where the host has a Run key but the registry failed: what failed, then the reason.
inline constexpr std::string_view CHANGE_FAILED_TEXT = "Start-with-Windows could not be changed: ";
inline constexpr std::string_view READ_FAILED_STATUS = "could not be read";
// The reason given when the registry took the change without an error but does not hold it.
inline constexpr std::string_view DID_NOT_STICK = "the registry entry did not keep the new value";

// The window's texts and the check box's first value, read when it opens.
struct SettingsLines {
  std::string device;   // "Device: not paired" / "Device: paired (…abcd)"
  std::string address;  // "API base: https://api.corvane.com"
  bool checked = false;
  // "Start with Windows: Enabled", or "Start with Windows: could not be read ({reason})" when
  // the registry could not be read.
  std::string status;
};

std::string device_line(const std::optional<std::string>& token);
std::string address_line(std::string_view api_base);
std::string status_line(std::string_view status);

// Reads the API base, the Run key's state and its status text afresh.
SettingsLines opening_lines(const std::optional<std::string>& token, platform::RunKey& key);

// What the window shows after a click.
struct ToggleOutcome {
  bool checked = false;                 // the Run key's real state, read back
  std::string status_line;              // with a fresh status text
  std::optional<std::string> info_box;  // the information box's text, when one is due
};

using SaveSettings = std::function<void(const nlohmann::ordered_json&)>;

// Applies the user's new choice: switches the Run entry, stores the preference (true only when
// switching on succeeded), reads the real state back and tells whether the information box is due.
// A host without a Run key gets NOT_AVAILABLE_TEXT; a registry that failed gets
// CHANGE_FAILED_TEXT with the registry's reason.
// A failure to store the preference does not hide the real state: the check box and the status
// line are still read back, the failure is logged, and the information box names it. Never throws.
ToggleOutcome toggle(platform::RunKey& key, bool wanted,
                     const SaveSettings& save = config::save_settings);

// The updates check box: checked unless the "check_for_updates" setting is false.
bool updates_checked(const nlohmann::ordered_json& settings);
// Stores the user's choice; what the check box shows afterwards, and the information box's text
// when the choice could not be stored (logged). Never throws.
struct UpdatesToggle {
  bool checked = true;
  std::optional<std::string> info_box;
};
UpdatesToggle toggle_updates(bool wanted, const SaveSettings& save = config::save_settings);

}  // namespace corvane_skyloom::settings_view
