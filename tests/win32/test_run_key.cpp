#include "corvane_skyloom/platform/run_key.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/startup.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace startup = corvane_skyloom::startup;
using corvane_skyloom::platform::open_user_run_key;
using corvane_skyloom::platform::win32::widen;
using ::testing::ElementsAre;

// The value as the registry holds it: its type and raw data.
struct Raw {
  DWORD type = REG_NONE;
  std::wstring text;
  bool exists = false;
};

Raw read_raw() {
  Raw raw;
  wchar_t data[1024] = {};
  DWORD size = sizeof data;
  const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, widen(startup::RUN_KEY).c_str(),
                                      widen(startup::VALUE_NAME).c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                                      &raw.type, data, &size);
  raw.exists = status == ERROR_SUCCESS;
  if (raw.exists && (raw.type == REG_SZ || raw.type == REG_EXPAND_SZ)) raw.text = data;
  return raw;
}

void write_dword(DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, widen(startup::RUN_KEY).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, widen(startup::VALUE_NAME).c_str(), 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

class RunKeyRegistry : public ::testing::Test {
 protected:
  void SetUp() override { key->remove(startup::VALUE_NAME); }
  void TearDown() override { key->remove(startup::VALUE_NAME); }
  std::unique_ptr<corvane_skyloom::platform::RunKey> key = open_user_run_key(startup::RUN_KEY);
};

TEST_F(RunKeyRegistry, WritesReadsAndRemovesTheValueAsText) {
  EXPECT_TRUE(key->supported());
  EXPECT_EQ(key->read(startup::VALUE_NAME), std::nullopt);
  // A path beyond ASCII and with spaces survives the round trip.
  const std::string command = "\"C:\\Program Files\\Corv\xC3\xA4ne\\CorvaneSkyloom.exe\" --tray";
  key->write(startup::VALUE_NAME, command);
  EXPECT_EQ(key->read(startup::VALUE_NAME), command);
  const Raw raw = read_raw();
  EXPECT_EQ(raw.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(raw.text, widen(command));
  key->remove(startup::VALUE_NAME);
  EXPECT_FALSE(read_raw().exists);
  EXPECT_NO_THROW(key->remove(startup::VALUE_NAME));  // already gone counts as removed
}

TEST_F(RunKeyRegistry, ReconcilesAgainstTheRealKeyAcrossLaunches) {
  skyloom_test::ScopedDataHome home;
  const std::string command = startup::command_line();
  {
    skyloom_test::LogCapture log;
    EXPECT_TRUE(startup::apply_startup_preference(*key));
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO First run \xE2\x80\x94 enabling start-with-Windows by default",
                            "INFO Corvane Skyloom will start with Windows: " + command));
  }
  EXPECT_EQ(read_raw().text, widen(command));
  EXPECT_EQ(startup::status_text(*key), "Enabled");
  {
    skyloom_test::LogCapture log;
    EXPECT_TRUE(startup::apply_startup_preference(*key));
    EXPECT_THAT(log.lines(),
                ElementsAre("INFO Start-with-Windows already registered; leaving unchanged"));
  }
  corvane_skyloom::config::save_settings({{"start_with_windows", false}});
  {
    skyloom_test::LogCapture log;
    EXPECT_FALSE(startup::apply_startup_preference(*key));
    EXPECT_THAT(log.lines(), ElementsAre("INFO Corvane Skyloom start-with-Windows entry removed"));
  }
  EXPECT_FALSE(read_raw().exists);
  EXPECT_EQ(startup::status_text(*key), "Disabled");
}

TEST_F(RunKeyRegistry, ValueOfAnotherTypeCountsAsPresentAndIsRewrittenAsText) {
  write_dword(1);
  EXPECT_EQ(key->read(startup::VALUE_NAME), "1");
  EXPECT_TRUE(startup::is_start_with_windows(*key));
  skyloom_test::LogCapture log;
  EXPECT_TRUE(startup::set_start_with_windows(*key, true));
  const Raw raw = read_raw();
  EXPECT_EQ(raw.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(raw.text, widen(startup::command_line()));
}

}  // namespace

// Task Manager's switch: a REG_BINARY value of the same name under StartupApproved\Run.
TEST_F(RunKeyRegistry, TheStartupAppsSwitchIsReadAndTurnedBackOn) {
  const std::wstring approved =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  const auto set_switch = [&](BYTE first) {
    const BYTE data[12] = {first, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, approved.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(raw, widen(startup::VALUE_NAME).c_str(), 0, REG_BINARY, data, sizeof data);
    RegCloseKey(raw);
  };
  struct Row {
    const char* name;
    BYTE first;
    bool off;
  };
  for (const Row& row : {Row{"enabled (2)", 2, false}, Row{"disabled (3)", 3, true},
                         Row{"enabled (6)", 6, false}, Row{"disabled (7)", 7, true}}) {
    SCOPED_TRACE(row.name);
    set_switch(row.first);
    EXPECT_EQ(key->turned_off_by_user(startup::VALUE_NAME), row.off);
  }

  key->write(startup::VALUE_NAME, startup::command_line());
  set_switch(3);
  EXPECT_EQ(startup::status_text(*key), "Disabled");
  skyloom_test::LogCapture log;
  EXPECT_TRUE(startup::set_start_with_windows(*key, true));
  EXPECT_FALSE(key->turned_off_by_user(startup::VALUE_NAME));
  EXPECT_EQ(startup::status_text(*key), "Enabled");
  RegDeleteKeyValueW(HKEY_CURRENT_USER, approved.c_str(), widen(startup::VALUE_NAME).c_str());
}
