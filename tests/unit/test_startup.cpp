/*
 * Checks how the start-with-Windows entry is brought in line with the stored setting at launch,
 * and how it is switched, read back and reported on request. Each test gives the startup functions
 * a FakeRunKey whose flags refuse an operation, mark the host unsupported or set the user's own
 * off switch. Most tests also hold a ScopedDataHome, where settings.json is seeded before the call
 * and examined after it. The table-driven part sends its rows through one body that seeds settings
 * and key, applies the preference, then compares log, stored setting, entry, write count and
 * status text. The separate tests cover other hosts, direct switching, failed saves, the command
 * line and the startup apps switch.
 */
#include "corvane_skyloom/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/text.h"
#include "desktop_fakes.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace startup = corvane_skyloom::startup;
using skyloom_test::FakeRunKey;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The dash is spelled as its three UTF-8 bytes. The space after \x94 matters: a hex escape takes
// in every hex digit that follows, so an "e" directly behind it would become part of the number.
const std::string kFirstRun = "INFO First run \xE2\x80\x94 enabling start-with-Windows by default";
// The same warning is expected whether the read, the write or the removal is refused, so the rows
// with a fault share it.
const std::string kRefused =
    "WARNING Could not update start-with-Windows: [WinError 5] Access is denied.";

// The one key operation that fails during a row; the test body turns it into the matching refuse_
// flag of the fake key.
enum class Fault { None, Read, Write, Remove };

// One row of the table: the settings and entry found at launch, the fault, and then what must be
// logged, returned, stored and left in the key.
struct Case {
  // Used as the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and underscores, as GoogleTest demands.
  const char* name;
  std::optional<std::string> settings;  // settings.json as stored; nothing: no file
  std::optional<std::string> entry;     // the program's Run value; "{cmd}" stands for the command
  Fault fault;
  std::vector<std::string> lines;  // "{cmd}" stands for the command
  // Checked twice: as the return value and as the start_with_windows value stored afterwards. A
  // row that wishes "on" but meets a refused operation therefore expects false in both places.
  bool result;
  // The entry expected at the end, with "{cmd}" filled in as above; nothing means the key must
  // hold no such value.
  std::optional<std::string> entry_after;
  // Writes that went through. A refused one is not counted, which is why write_refused_stores_off
  // expects 0.
  int writes;
  // Taken from the key and not from the stored setting: remove_refused_stores_off stores false yet
  // expects "Enabled", because the entry is still there.
  const char* status;
};

// Fills in the text that is known only at run time. Both placeholders are five characters long,
// hence the fixed length in replace. Each search starts again from the front, so the loops end
// only if the command does not itself contain "{cmd}" and the folder does not contain "{dir}".
std::string expand(std::string text, const std::string& command, const std::string& dir = "") {
  for (auto at = text.find("{cmd}"); at != std::string::npos; at = text.find("{cmd}")) {
    text.replace(at, 5, command);
  }
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
    text.replace(at, 5, dir);
  }
  return text;
}

class Reconcile : public ::testing::TestWithParam<Case> {};

// Runs one row from seeding to status text. The order matters: the log is compared before the
// settings are loaded again, and the read fault is lifted only after the entry and the write count
// have been checked.
TEST_P(Reconcile, FollowsTheStoredWishAndStoresTheOutcome) {
  const Case& c = GetParam();
  // Asked of the startup code itself, so the expectations follow wherever the test executable
  // happens to lie.
  const std::string command = startup::command_line();
  skyloom_test::ScopedDataHome home;
  // A row without settings text leaves settings.json absent, which is what makes it a first run.
  if (c.settings) {
    std::filesystem::create_directories(home.data_dir());
    skyloom_test::write_file(home.data_dir() / "settings.json", *c.settings);
  }
  FakeRunKey key;
  // Put straight into the map, so seeding does not raise key.writes and same_command_left_alone
  // can expect 0.
  if (c.entry) key.values[std::string(startup::VALUE_NAME)] = expand(*c.entry, command);
  key.refuse_read = c.fault == Fault::Read;
  key.refuse_write = c.fault == Fault::Write;
  key.refuse_remove = c.fault == Fault::Remove;

  skyloom_test::LogCapture log;
  EXPECT_EQ(startup::apply_startup_preference(key), c.result);

  std::vector<std::string> expected;
  // The data folder with its trailing separator.
  const std::string dir = corvane_skyloom::text::path_to_utf8(home.data_dir() / "");
  for (const auto& line : c.lines)
    expected.push_back(expand(line, command, dir));
  EXPECT_THAT(log.lines(), ElementsAreArray(expected));
  EXPECT_EQ(corvane_skyloom::config::load_settings()["start_with_windows"], c.result);
  // Looked up with find because operator[] would insert an empty value and make an absent entry
  // look present.
  const auto found = key.values.find(startup::VALUE_NAME);
  const std::optional<std::string> after =
      found == key.values.end() ? std::nullopt : std::optional(found->second);
  EXPECT_EQ(after, c.entry_after ? std::optional(expand(*c.entry_after, command)) : std::nullopt);
  EXPECT_EQ(key.writes, c.writes);
  // The status is meant to describe the entry that is really there. With the read still refused,
  // the two unreadable_entry rows could not see the untouched command that makes them "Enabled".
  key.refuse_read = false;
  EXPECT_EQ(startup::status_text(key), c.status);
}

// "{cmd}" and "{dir}" stay in these texts until expand fills them in for the running test. The
// folder put in for "{dir}" ends with its separator, so "{dir}settings.json" joins without another
// one.
const std::string kWill = "INFO Corvane Skyloom will start with Windows: {cmd}";
const std::string kRemoved = "INFO Corvane Skyloom start-with-Windows entry removed";
const std::string kKept = "INFO Start-with-Windows already registered; leaving unchanged";
const std::string kAlreadyOff = "INFO Start-with-Windows already disabled";
const std::string kKeptBroken =
    "WARNING Settings file {dir}settings.json could not be parsed; kept it as "
    "{dir}settings.json.broken";

// The rows fix how a stored value is read: null, unparsable or absent means first run and so on; 1
// and "yes" mean on; 0, "", [] and {} mean off. When on, the entry must equal the command exactly
// or it is rewritten: "{cmd} --TRAY" differs from "{cmd}", so one write is expected. When off,
// whatever value is present is removed. In broken_settings_is_first_run the warning about the kept
// file comes last, after the entry has been registered.
INSTANTIATE_TEST_SUITE_P(
    Windows, Reconcile,
    ::testing::Values(Case{"first_run",
                           std::nullopt,
                           std::nullopt,
                           Fault::None,
                           {kFirstRun, kWill},
                           true,
                           "{cmd}",
                           1,
                           "Enabled"},
                      Case{"null_is_first_run",
                           R"({"start_with_windows": null})",
                           std::nullopt,
                           Fault::None,
                           {kFirstRun, kWill},
                           true,
                           "{cmd}",
                           1,
                           "Enabled"},
                      Case{"broken_settings_is_first_run",
                           "{not json",
                           std::nullopt,
                           Fault::None,
                           {kFirstRun, kWill, kKeptBroken},
                           true,
                           "{cmd}",
                           1,
                           "Enabled"},
                      Case{"same_command_left_alone",
                           R"({"start_with_windows": true})",
                           "{cmd}",
                           Fault::None,
                           {kKept},
                           true,
                           "{cmd}",
                           0,
                           "Enabled"},
                      Case{"moved_executable_rewritten",
                           R"({"start_with_windows": true})",
                           "\"C:\\Old Place\\CorvaneSkyloom.exe\" --tray",
                           Fault::None,
                           {kWill},
                           true,
                           "{cmd}",
                           1,
                           "Enabled"},
                      Case{"case_differs_rewritten",
                           R"({"start_with_windows": 1})",
                           "{cmd} --TRAY",
                           Fault::None,
                           {kWill},
                           true,
                           "{cmd}",
                           1,
                           "Enabled"},
                      Case{"number_value_counts_as_present_and_is_rewritten",
                           R"({"start_with_windows": "yes"})",
                           "1",
                           Fault::None,
                           {kWill},
                           true,
                           "{cmd}",
                           1,
                           "Enabled"},
                      Case{"off_removes_a_hand_made_entry",
                           R"({"start_with_windows": false})",
                           "whatever",
                           Fault::None,
                           {kRemoved},
                           false,
                           std::nullopt,
                           0,
                           "Disabled"},
                      Case{"off_and_absent",
                           R"({"start_with_windows": false})",
                           std::nullopt,
                           Fault::None,
                           {kAlreadyOff},
                           false,
                           std::nullopt,
                           0,
                           "Disabled"},
                      Case{"zero_is_off",
                           R"({"start_with_windows": 0})",
                           std::nullopt,
                           Fault::None,
                           {kAlreadyOff},
                           false,
                           std::nullopt,
                           0,
                           "Disabled"},
                      Case{"empty_string_is_off",
                           R"({"start_with_windows": ""})",
                           std::nullopt,
                           Fault::None,
                           {kAlreadyOff},
                           false,
                           std::nullopt,
                           0,
                           "Disabled"},
                      Case{"empty_array_is_off",
                           R"({"start_with_windows": []})",
                           std::nullopt,
                           Fault::None,
                           {kAlreadyOff},
                           false,
                           std::nullopt,
                           0,
                           "Disabled"},
                      Case{"empty_object_is_off",
                           R"({"start_with_windows": {}})",
                           std::nullopt,
                           Fault::None,
                           {kAlreadyOff},
                           false,
                           std::nullopt,
                           0,
                           "Disabled"},
                      Case{"write_refused_stores_off",
                           std::nullopt,
                           std::nullopt,
                           Fault::Write,
                           {kFirstRun, kRefused},
                           false,
                           std::nullopt,
                           0,
                           "Disabled"},
                      Case{"remove_refused_stores_off",
                           R"({"start_with_windows": false})",
                           "{cmd}",
                           Fault::Remove,
                           {kRefused},
                           false,
                           "{cmd}",
                           0,
                           "Enabled"},
                      // A key that cannot be read is a failure, never "already registered" or
                      // "already disabled", and nothing is written on a guess.
                      Case{"unreadable_entry_is_a_failure_when_on",
                           R"({"start_with_windows": true})",
                           "{cmd}",
                           Fault::Read,
                           {kRefused},
                           false,
                           "{cmd}",
                           0,
                           "Enabled"},
                      Case{"unreadable_entry_is_a_failure_when_off",
                           R"({"start_with_windows": false})",
                           "{cmd}",
                           Fault::Read,
                           {kRefused},
                           false,
                           "{cmd}",
                           0,
                           "Enabled"}),
    [](const auto& row) { return std::string(row.param.name); });

// An unsupported host must answer "off" without consulting the key. The stray value makes that
// visible: if it were read, registered_command would return it.
TEST(StartWithWindows, OtherHostsReportItUnavailableAndChangeNothing) {
  skyloom_test::ScopedDataHome home;
  FakeRunKey key;
  key.is_supported = false;
  key.values[std::string(startup::VALUE_NAME)] = "stray";
  {
    // The inner block ends this capture before the second one starts, so the later check sees only
    // lines from the later launch.
    skyloom_test::LogCapture log;
    EXPECT_FALSE(startup::apply_startup_preference(key));
    EXPECT_THAT(log.lines(), ElementsAreArray({kFirstRun}));
  }
  EXPECT_EQ(corvane_skyloom::config::load_settings()["start_with_windows"], false);
  EXPECT_EQ(startup::status_text(key), "Disabled (Windows only)");
  EXPECT_FALSE(startup::is_start_with_windows(key));
  EXPECT_EQ(startup::registered_command(key), std::nullopt);

  // A later launch stores nothing, even when the user turned it on by hand.
  const auto settings = home.data_dir() / "settings.json";
  // The stored false is replaced by a hand-written true, so the calls below meet a wish that the
  // host cannot fulfil.
  skyloom_test::write_file(settings, R"({"start_with_windows": true})");
  skyloom_test::LogCapture log;
  EXPECT_FALSE(startup::apply_startup_preference(key));
  EXPECT_FALSE(startup::set_start_with_windows(key, true));
  // Both calls together log a single line; a launch that merely finds the wish set must not add
  // one of its own.
  EXPECT_THAT(log.lines(),
              ElementsAreArray({std::string(
                  "INFO Start-with-Windows requested on a non-Windows host; ignored")}));
  // Compares the raw text and not the parsed value, so even saving the same setting in another
  // layout would show.
  EXPECT_EQ(skyloom_test::read_file(settings), R"({"start_with_windows": true})");
  EXPECT_EQ(key.writes + key.removals, 0);
}

// The return value tells whether the wish was carried out, not whether the entry is on: switching
// off successfully also returns true.
TEST(StartWithWindows, SettingTheWishReportsWhetherTheKeyNowMatches) {
  skyloom_test::ScopedDataHome home;
  FakeRunKey key;
  skyloom_test::LogCapture log;
  EXPECT_TRUE(startup::set_start_with_windows(key, true));
  EXPECT_TRUE(startup::is_start_with_windows(key));
  EXPECT_TRUE(startup::set_start_with_windows(key, false));
  EXPECT_FALSE(startup::is_start_with_windows(key));
  // The entry was removed just above, so switching on needs a write and meets the refusal. With
  // the command still registered no write would be needed and the fault would not show.
  key.refuse_write = true;
  EXPECT_FALSE(startup::set_start_with_windows(key, true));
  // The settings file is not the registry: nothing was stored.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "settings.json"));
}

// Unlike a refused key operation, which is logged and returned as false, a failed save must leave
// the function as an exception. The key has no fault set, so the blocked settings.json is what
// fails.
TEST(StartWithWindows, SettingsThatCannotBeSavedGoToTheCaller) {
  skyloom_test::ScopedDataHome home;
  std::filesystem::create_directories(home.data_dir() / "settings.json");  // a folder in the way
  FakeRunKey key;
  skyloom_test::LogCapture log;
  EXPECT_THROW(startup::apply_startup_preference(key), std::exception);
}

TEST(StartWithWindows, CommandIsTheQuotedRunningExecutableWithTray) {
  const std::string path = startup::executable_path();
  // The path is UTF-8 text and needs this conversion: on Windows a filesystem path built from a
  // plain narrow string is read in the system code page, which garbles names outside it.
  const std::filesystem::path as_path = corvane_skyloom::text::path_from_utf8(path);
  EXPECT_TRUE(as_path.is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(as_path));
  // The stem leaves out the extension, so the check holds with and without ".exe". It also ties
  // the test to its executable's name: renaming the target means changing this text.
  EXPECT_EQ(as_path.stem(), "test_startup");
  // The quotes keep a path with spaces, such as one under "C:\Old Place", together as one argument
  // ahead of --tray.
  EXPECT_EQ(startup::command_line(), "\"" + path + "\" --tray");
}

}  // namespace

// Task Manager and the Settings app switch the entry off without removing it.
TEST(StartWithWindows, TheUsersStartupAppsSwitchIsRespectedAndReadBack) {
  const std::string command = startup::command_line();
  const std::string kLeft =
      "INFO Start-with-Windows is turned off in Windows' startup apps; leaving it that way";
  struct Row {
    const char* name;
    std::optional<std::string> settings;
    // Dereferenced without a check below, so each row has to give a value.
    std::optional<std::string> stored_after;  // settings.json's value afterwards, as JSON text
  };
  const Row rows[] = {
      {"wished on", R"({"start_with_windows": true})", "true"},
      {"first run", std::nullopt, "true"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row; otherwise the settings saved by "wished on" would still exist and
    // "first run" would not be one.
    skyloom_test::ScopedDataHome home;
    if (row.settings) {
      std::filesystem::create_directories(home.data_dir());
      skyloom_test::write_file(home.data_dir() / "settings.json", *row.settings);
    }
    FakeRunKey key;
    // The entry already equals the command, so the user's switch is the only thing that keeps the
    // program from starting with Windows.
    key.values[std::string(startup::VALUE_NAME)] = command;
    key.user_off = true;
    skyloom_test::LogCapture log;
    EXPECT_FALSE(startup::apply_startup_preference(key));
    // Only the last line is compared, which leaves room for a first-run message ahead of it.
    EXPECT_EQ(log.lines().back(), kLeft);
    EXPECT_TRUE(key.user_off);
    EXPECT_EQ(key.values[std::string(startup::VALUE_NAME)], command);
    EXPECT_EQ(key.writes + key.removals, 0);
    // The wish stays true although the call returned false. A refused key operation stores false
    // instead; here nothing failed, and the user's switch is not taken for a changed wish.
    // Comparing JSON text also tells the boolean true from the string "true", which would keep its
    // quotes.
    EXPECT_EQ(corvane_skyloom::config::load_settings()["start_with_windows"].dump(),
              *row.stored_after);
    EXPECT_FALSE(startup::is_start_with_windows(key));
    EXPECT_EQ(startup::status_text(key), "Disabled");
  }
}

// An explicit request to turn on overrides the user's switch, whereas applying the stored
// preference at launch leaves it alone.
TEST(StartWithWindows, TurningOnAlsoTurnsTheUsersSwitchBackOn) {
  skyloom_test::ScopedDataHome home;
  FakeRunKey key;
  key.values[std::string(startup::VALUE_NAME)] = startup::command_line();
  key.user_off = true;
  skyloom_test::LogCapture log;
  EXPECT_TRUE(startup::set_start_with_windows(key, true));
  EXPECT_FALSE(key.user_off);
  // The entry was already right, so only the switch changes, and that does not count as a write of
  // the entry.
  EXPECT_EQ(key.writes, 0);
  // The second text is wrapped in std::string because the elements of the braced list must share
  // one type with kKept.
  EXPECT_THAT(log.lines(),
              ElementsAreArray({kKept, std::string("INFO Start-with-Windows turned back on in "
                                                   "Windows' startup apps")}));
  EXPECT_EQ(startup::status_text(key), "Enabled");
}

// Failing to read the switch is milder than failing to read the entry: the entry matches the
// command, so the answer stays "on" and the failure appears only as one warning.
TEST(StartWithWindows, ASwitchThatCannotBeReadCountsAsOnWithAWarning) {
  FakeRunKey key;
  key.values[std::string(startup::VALUE_NAME)] = startup::command_line();
  key.refuse_switch_read = true;
  skyloom_test::LogCapture log;
  EXPECT_TRUE(startup::is_start_with_windows(key));
  EXPECT_THAT(log.lines(),
              ElementsAre("WARNING Could not read start-with-Windows entry: [WinError 5] Access is "
                          "denied."));
}
