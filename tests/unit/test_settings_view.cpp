/*
 * Checks the text and check-box states that the settings view works out, using a fake Run key in
 * place of the Windows registry. A toggle first tries to change the registry entry, then stores
 * the setting that resulted, and reports the state read back from the key rather than the one
 * asked for. The cases therefore set up the fake's switches first, make the call, and compare the
 * stored settings, the key and the returned lines. Failures of the registry and of the save are
 * provoked separately and together, since each has its own message. The switch for updates touches
 * no registry and depends on its save alone.
 */
#include "corvane_skyloom/settings_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/startup.h"
#include "desktop_fakes.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace settings_view = corvane_skyloom::settings_view;
namespace startup = corvane_skyloom::startup;
namespace config = corvane_skyloom::config;
using skyloom_test::FakeRunKey;

const std::string kNotAvailable = "Start-with-Windows is only available on Windows.";
// A fixed opening followed by the reason the registry gave; the fake key's default refusal
// supplies this reason.
const std::string kRefused =
    "Start-with-Windows could not be changed: [WinError 5] Access is denied.";

struct ToggleCase {
  const char* name;
  bool supported;
  bool registered_before;
  bool refuse;  // the change throws from the registry
  bool vanish;  // a write succeeds but leaves no value
  bool wanted;
  // What the settings file must hold afterwards. It can differ from checked: when a removal is
  // refused, false is stored while the entry, and so the box, stays on.
  bool stored;
  bool checked;
  std::string status;
  // Empty means that no box may appear at all, which is not the same as a box with empty text.
  std::optional<std::string> box;
  bool user_off = false;  // the entry switched off in Windows' startup apps before the click
};

TEST(SettingsToggle, StoresTheOutcomeAndShowsTheRealState) {
  const std::vector<ToggleCase> cases = {
      {"on, success", true, false, false, false, true, true, true, "Enabled", {}},
      {"off, success", true, true, false, false, false, false, false, "Disabled", {}},
      {"on, already on", true, true, false, false, true, true, true, "Enabled", {}},
      {"on, no Run key", false, false, false, false, true, false, false, "Disabled (Windows only)",
       kNotAvailable},
      {"off, no Run key", false, false, false, false, false, false, false,
       "Disabled (Windows only)", kNotAvailable},
      {"on, write refused", true, false, true, false, true, false, false, "Disabled", kRefused},
      {"on, entry does not stick", true, false, false, true, true, false, false, "Disabled",
       "Start-with-Windows could not be changed: the registry entry did not keep the new value"},
      {"off, removal refused keeps the entry", true, true, true, false, false, false, true,
       "Enabled", kRefused},
      // The box shows the entry off; ticking it turns Windows' switch back on.
      {"on, switched off in startup apps",
       true,
       true,
       false,
       false,
       true,
       true,
       true,
       "Enabled",
       {},
       true},
      {"off, switched off in startup apps",
       true,
       true,
       false,
       false,
       false,
       false,
       false,
       "Disabled",
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    skyloom_test::ScopedDataHome home;
    // The file starts with the opposite of the expected value, so a toggle that saves nothing
    // fails the case. The api_base entry is there to show that saving one setting keeps the
    // others.
    config::save_settings(
        {{"api_base", "https://example.test"}, {"start_with_windows", !c.stored}});
    FakeRunKey key;
    key.is_supported = c.supported;
    if (c.registered_before) key.values[std::string(startup::VALUE_NAME)] = startup::command_line();
    // One flag refuses both writing and removing, as each case performs only the change that fits
    // its wanted value.
    key.refuse_write = key.refuse_remove = c.refuse;
    key.writes_vanish = c.vanish;
    key.user_off = c.user_off;

    const auto outcome = settings_view::toggle(key, c.wanted);

    const auto stored = config::load_settings();
    // The fallback is the wrong answer on purpose: a missing entry fails just as a wrong one does.
    EXPECT_EQ(stored.value("start_with_windows", !c.stored), c.stored);
    // The rest of the file is kept.
    EXPECT_EQ(stored.value("api_base", std::string()), "https://example.test");
    EXPECT_EQ(outcome.checked, c.checked);
    // Asks the key directly as well, which ties the box to the real entry and not merely to the
    // table.
    EXPECT_EQ(outcome.checked, startup::is_start_with_windows(key));
    EXPECT_EQ(outcome.status_line, "Start with Windows: " + c.status);
    EXPECT_EQ(outcome.info_box, c.box);
  }
}

TEST(SettingsToggle, AFailedSaveStillShowsTheRealStateAndSaysSo) {
  skyloom_test::LogCapture log;
  FakeRunKey key;
  // Passed as the save function, this replaces the normal save and fails each time, so the
  // registry part can be watched on its own.
  const auto refuse = [](const nlohmann::ordered_json&) {
    throw std::runtime_error("settings.json: disk full");
  };

  const auto on = settings_view::toggle(key, true, refuse);
  // The entry was written before the save failed and is not taken back, so the box shows it as on.
  EXPECT_TRUE(on.checked);
  EXPECT_EQ(on.status_line, "Start with Windows: Enabled");
  EXPECT_EQ(on.info_box, "The setting could not be saved: settings.json: disk full");

  // Now both steps fail. The expected box gives the registry's reason first, then a blank line,
  // then the reason of the save; the entry could not be removed, so it still counts as enabled.
  key.refuse_remove = true;
  const auto off = settings_view::toggle(key, false, refuse);
  EXPECT_TRUE(off.checked);
  EXPECT_EQ(off.info_box,
            kRefused + "\n\nThe setting could not be saved: settings.json: disk full");
  EXPECT_EQ(log.lines().back(),
            "ERROR Could not save the start-with-Windows setting: settings.json: disk full");
}

TEST(SettingsLines, DeviceAddressCheckBoxAndStatusAtOpening) {
  skyloom_test::ScopedDataHome home;
  // The address ends in a slash here and is shown without it.
  skyloom_test::ScopedEnv base(std::string(config::API_BASE_ENV), "https://staging.corvane.com/");
  FakeRunKey key;

  auto lines = settings_view::opening_lines(std::nullopt, key);
  EXPECT_EQ(lines.device, "Device: not paired");
  EXPECT_EQ(lines.address, "API base: https://staging.corvane.com");
  EXPECT_FALSE(lines.checked);
  EXPECT_EQ(lines.status, "Start with Windows: Disabled");

  // The mere presence of a value counts as registered; the command stored in it is not compared
  // for these lines.
  key.values[std::string(startup::VALUE_NAME)] = "anything";
  lines = settings_view::opening_lines(std::string("crvn_dev_abcdefgh1234WXYZ"), key);
  // Only the last four characters of the token are shown, after an ellipsis:
  // crvn_dev_abcdefgh1234WXYZ becomes WXYZ.
  EXPECT_EQ(lines.device, "Device: paired (\xE2\x80\xA6WXYZ)");
  EXPECT_TRUE(lines.checked);
  EXPECT_EQ(lines.status, "Start with Windows: Enabled");

  // Windows will not start an entry the user switched off in its startup apps.
  key.user_off = true;
  lines = settings_view::opening_lines(std::nullopt, key);
  EXPECT_FALSE(lines.checked);
  EXPECT_EQ(lines.status, "Start with Windows: Disabled");

  key.user_off = false;
  key.values.clear();
  key.is_supported = false;
  // An empty token is treated like a missing one, so the line says that the device is not paired.
  lines = settings_view::opening_lines(std::string(""), key);
  EXPECT_EQ(lines.device, "Device: not paired");
  EXPECT_FALSE(lines.checked);
  EXPECT_EQ(lines.status, "Start with Windows: Disabled (Windows only)");
}

TEST(SettingsLines, ARegistryThatCannotBeReadSaysSoWithTheReason) {
  skyloom_test::ScopedDataHome home;
  FakeRunKey key;
  // The entry does exist, which shows that the unchecked box below comes from the failed read and
  // not from a missing value.
  key.values[std::string(startup::VALUE_NAME)] = startup::command_line();
  key.refuse_read = true;
  key.refusal = "[WinError 1018] The registry key is marked for deletion.";
  const std::string unreadable =
      "Start with Windows: could not be read ([WinError 1018] The registry key is marked for "
      "deletion.)";

  const auto lines = settings_view::opening_lines(std::nullopt, key);
  EXPECT_FALSE(lines.checked);
  EXPECT_EQ(lines.status, unreadable);

  // A change then fails for the same reason, and says so instead of blaming the platform.
  const auto outcome = settings_view::toggle(key, true);
  EXPECT_FALSE(outcome.checked);
  EXPECT_EQ(outcome.status_line, unreadable);
  EXPECT_EQ(outcome.info_box,
            "Start-with-Windows could not be changed: [WinError 1018] The registry key is marked "
            "for deletion.");
  // The fallback is true, so false here proves that the setting was written: the user asked for
  // on, the change failed, and off was stored.
  EXPECT_EQ(config::load_settings().value("start_with_windows", true), false);
}

}  // namespace

namespace {

// Each direction is tried once with a save that works and once with one that throws, which covers
// turning the setting on and off.
TEST(SettingsUpdatesSwitch, StoresTheChoiceOrKeepsTheOldOneWhenItCannot) {
  using corvane_skyloom::settings_view::toggle_updates;
  using corvane_skyloom::settings_view::updates_checked;
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted);
    nlohmann::ordered_json saved;
    const auto stored = toggle_updates(wanted, [&](const nlohmann::ordered_json& v) { saved = v; });
    EXPECT_EQ(stored.checked, wanted);
    EXPECT_FALSE(stored.info_box);
    // The save function receives only the changed setting, so keeping the rest of the file is up
    // to whatever does the saving.
    EXPECT_EQ(saved, (nlohmann::ordered_json{{"check_for_updates", wanted}}));
    EXPECT_EQ(updates_checked(saved), wanted);

    const auto failed = toggle_updates(
        wanted, [](const nlohmann::ordered_json&) { throw std::runtime_error("disk full"); });
    // After a failed save the box goes back to the opposite of the click, which is the value still
    // in force.
    EXPECT_EQ(failed.checked, !wanted);
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(failed.info_box);
    EXPECT_NE(failed.info_box->find("disk full"), std::string::npos);
  }
  // Settings without the entry count as switched on.
  EXPECT_TRUE(updates_checked(nlohmann::ordered_json::object()));
}

}  // namespace
