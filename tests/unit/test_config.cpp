/*
 * Checks how the program finds its data folder, reads and rewrites settings.json, and chooses the
 * service address. The settings tests mostly work on real files in a temporary data folder: raw
 * bytes are put in place, the configuration functions are called, and the resulting bytes, folder
 * contents and log lines are compared. Loading turns unusable content into an empty object, while
 * saving throws if the existing file cannot be read or replaced. Content that can be read but not
 * parsed is copied aside before a save writes over it. Environment overrides last only for their
 * scope, which keeps table rows and tests apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/text.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace config = corvane_skyloom::config;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using skyloom_test::read_file;
using skyloom_test::ScopedDataHome;
using skyloom_test::ScopedEnv;
using skyloom_test::TempDir;
using skyloom_test::write_file;

namespace {

// Environment values and log lines are compared as UTF-8. On Windows path::string() would give the
// system's narrow encoding instead, which can differ for accented names.
std::string utf8(const fs::path& path) {
  return corvane_skyloom::text::path_to_utf8(path);
}

// Replaces "\n" by the platform's line end, so expectations read naturally.
std::string lines(std::string text) {
  // Where the line end is "\r\n", "{\n}" becomes "{\r\n}"; where it is "\n" the text comes back
  // unchanged.
  const std::string end(corvane_skyloom::platform::text_line_end());
  std::string out;
  for (char c : text)
    out += c == '\n' ? end : std::string(1, c);
  return out;
}

}  // namespace

// The values are repeated here as literals on purpose: changing one in the program fails this test
// until it is changed here too.
TEST(Constants, HaveTheirFixedValues) {
  EXPECT_EQ(corvane_skyloom::APP_NAME, "Corvane Skyloom");
  EXPECT_EQ(config::BUILD_CHANNEL, "test build");
  EXPECT_EQ(config::DEFAULT_API_BASE, "https://api.corvane.com");
  EXPECT_EQ(config::HIFREQ_READS, 13);
  EXPECT_DOUBLE_EQ(config::HIFREQ_INTERVAL_S, 0.066);
}

TEST(Constants, VersionIsTheVersionFilesText) {
  std::ifstream file(SKYLOOM_VERSION_FILE);
  ASSERT_TRUE(file) << SKYLOOM_VERSION_FILE;
  std::string line;
  std::getline(file, line);
  // getline leaves the '\r' of a file with Windows line ends, which would make the comparison
  // fail.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  // The version is reachable under two names, and both must agree with the file.
  EXPECT_EQ(corvane_skyloom::VERSION, line);
  EXPECT_EQ(config::VERSION, line);
  // Three numbers: the version resource and the installer need MAJOR.MINOR.PATCH.
  EXPECT_EQ(std::count(line.begin(), line.end(), '.'), 2) << line;
}

TEST(DataDir, BaseFolderFollowsTheEnvironment) {
  TempDir appdata, xdg, home;
  struct Row {
    const char* name;
    std::optional<std::string> appdata;
    std::optional<std::string> xdg;
    fs::path expected_base;
  };
  // The order is APPDATA, then XDG_CONFIG_HOME, then .config in the home folder. An empty variable
  // counts as unset; taken literally, it would give a path relative to the working folder.
  const Row rows[] = {
      {"APPDATA wins", utf8(appdata.path()), utf8(xdg.path()), appdata.path()},
      {"empty APPDATA falls to XDG", "", utf8(xdg.path()), xdg.path()},
      {"unset APPDATA falls to XDG", std::nullopt, utf8(xdg.path()), xdg.path()},
      {"both empty fall to home", "", "", home.path() / ".config"},
      {"both unset fall to home", std::nullopt, std::nullopt, home.path() / ".config"},
  };
  // Both home variables point to the same temporary folder, so the fallback rows hold whichever
  // one the platform reads, and the real profile stays untouched.
  ScopedEnv home_env("HOME", utf8(home.path()));
  ScopedEnv profile_env("USERPROFILE", utf8(home.path()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set inside the loop, so each row's values are undone before the next row. A row with no
    // value removes the variable.
    ScopedEnv a("APPDATA", row.appdata);
    ScopedEnv x("XDG_CONFIG_HOME", row.xdg);
    const fs::path expected = row.expected_base / "Corvane" / "Skyloom";
    EXPECT_EQ(config::data_dir(), expected);
    // Asking for the path also creates the folder, and the same holds for the log folder below.
    // Callers can write there without creating it first.
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(config::log_dir(), expected / "logs");
    EXPECT_TRUE(fs::is_directory(expected / "logs"));
    EXPECT_EQ(config::settings_path(), expected / "settings.json");
    // Unlike the two folders, the settings path is only computed: asking for it leaves no empty
    // file behind.
    EXPECT_FALSE(fs::exists(expected / "settings.json"));
  }
}

TEST(DataDir, NonAsciiProfileFolderWorks) {
  TempDir root;
  // Built from explicit UTF-8 bytes, because a narrow string given straight to a path would be
  // read in the system's code page on Windows.
  const fs::path base =
      root.path() / corvane_skyloom::text::path_from_utf8("Jos\xC3\xA9 \xC3\x85ngstr\xC3\xB6m");
  ScopedEnv a("APPDATA", utf8(base));
  config::save_settings({{"start_with_windows", false}});
  EXPECT_TRUE(fs::exists(base / "Corvane" / "Skyloom" / "settings.json"));
  EXPECT_EQ(config::load_settings(), (ordered_json{{"start_with_windows", false}}));
}

TEST(DataDir, AFileInTheWayIsAnErrorForTheCaller) {
  ScopedDataHome home;
  fs::create_directories(home.root() / "Corvane");
  // A plain file sits where the data folder belongs, so the folder cannot be created.
  write_file(home.root() / "Corvane" / "Skyloom", "not a folder");
  EXPECT_THROW(config::data_dir(), fs::filesystem_error);
  EXPECT_THROW(config::log_dir(), fs::filesystem_error);
  EXPECT_THROW(config::save_settings({{"start_with_windows", true}}), fs::filesystem_error);
  EXPECT_EQ(config::load_settings(), ordered_json::object());  // reading never fails
}

class SettingsFile : public ::testing::Test {
 protected:
  fs::path file() const { return home_.data_dir() / "settings.json"; }
  // Writes exact bytes without going through the code under test, and creates the folder first
  // because no configuration call may have done so yet.
  void put(std::string_view bytes) {
    fs::create_directories(home_.data_dir());
    write_file(file(), bytes);
  }
  std::string bytes() const { return read_file(file()); }

  ScopedDataHome home_;
  // Removes the variable for the whole test. A value set on the developer's machine would
  // otherwise win over the file in the api_base checks.
  ScopedEnv no_api_env_{"CORVANE_API_BASE", std::nullopt};
};

TEST_F(SettingsFile, FirstSaveCreatesTheThreeLineFile) {
  EXPECT_EQ(config::load_settings(), ordered_json::object());
  config::save_settings({{"start_with_windows", true}});
  // The file ends at the closing brace, with no line end after it.
  EXPECT_EQ(bytes(), lines("{\n  \"start_with_windows\": true\n}"));
}

TEST_F(SettingsFile, SaveMergesInPlaceAndKeepsUnknownKeys) {
  put("{\"api_base\": \"https://x.test\", \"theme\": {\"dark\": true, \"sizes\": [1, 2.5, []]},"
      " \"start_with_windows\": true, \"count\": 12}");
  // start_with_windows already exists, so it changes where it stands. The new keys go to the end
  // in the order given, zeta before alpha, which shows that nothing is sorted. A null is stored as
  // a value and does not delete the key.
  config::save_settings({{"start_with_windows", false}, {"zeta", nullptr}, {"alpha", 1e16}});
  EXPECT_EQ(bytes(), lines(R"({
  "api_base": "https://x.test",
  "theme": {
    "dark": true,
    "sizes": [
      1,
      2.5,
      []
    ]
  },
  "start_with_windows": false,
  "count": 12,
  "zeta": null,
  "alpha": 1e+16
})"));
}

TEST_F(SettingsFile, StringsAreWrittenAsAsciiWithLowerCaseEscapes) {
  struct Row {
    const char* name;
    std::string value;
    const char* written;
  };
  // Escapes use lower-case hex digits, and DEL is escaped although it is ASCII. For the surrogate
  // pair, U+1F6EB less 0x10000 is 0xF6EB: its upper ten bits, 0x3D, give d83d and its lower ten,
  // 0x2EB, give deeb.
  const Row rows[] = {
      {"accented letter", "Jos\xC3\xA9's PC", R"("Jos\u00e9's PC")"},
      {"above U+FFFF as a surrogate pair", "\xF0\x9F\x9B\xAB", R"("\ud83d\udeeb")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"two-character escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls and DEL", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"slash stays", "http://a/b", R"("http://a/b")"},
      {"empty", "", R"("")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts without a file, so the saved text holds only its own key. Removing a file
    // that is not there is no error, which the first row relies on.
    fs::remove(file());
    config::save_settings({{"device_name", row.value}});
    EXPECT_EQ(bytes(), lines(std::string("{\n  \"device_name\": ") + row.written + "\n}"));
    EXPECT_EQ(config::load_settings()["device_name"], row.value);  // and reads back the same
  }
}

TEST_F(SettingsFile, NumbersKeepTheirKind) {
  // The big number is the largest unsigned 64-bit integer and would lose digits as a double. 3.0
  // must not turn into 3, while the spelling of floats may change: 1e-7 comes back as 1e-07 and
  // 2E3 as 2000.0.
  put(R"({"i": -7, "big": 18446744073709551615, "f": 0.1, "whole": 3.0, "tiny": 1e-7, "e": 2E3})");
  // The key saved here is unrelated; it only forces the other values through a read and a write.
  config::save_settings({{"start_with_windows", true}});
  EXPECT_EQ(bytes(), lines(R"({
  "i": -7,
  "big": 18446744073709551615,
  "f": 0.1,
  "whole": 3.0,
  "tiny": 1e-07,
  "e": 2000.0,
  "start_with_windows": true
})"));
}

TEST_F(SettingsFile, EmptyContainersAndEmptyObject) {
  // The line end is an argument, so both forms can be checked on any platform. Empty containers
  // stay on one line.
  EXPECT_EQ(config::serialize_settings(ordered_json::object(), "\n"), "{}");
  EXPECT_EQ(config::serialize_settings(ordered_json::array(), "\n"), "[]");
  EXPECT_EQ(config::serialize_settings({{"a", ordered_json::object()}}, "\r\n"),
            "{\r\n  \"a\": {}\r\n}");
}

TEST_F(SettingsFile, UnparsableContentReadsAsEmptyAndIsKeptAsBrokenBeforeTheSave) {
  struct Row {
    const char* name;
    std::string content;
    bool kept;  // blank content holds nothing worth a copy
  };
  // The byte E9 announces a three-byte UTF-8 sequence, but a quote follows, so the first row is
  // not valid UTF-8. The array, number and string rows are valid JSON and still count as broken,
  // because settings must be an object.
  const Row rows[] = {
      {"not UTF-8", "{\"device_name\": \"caf\xE9\"}", true},
      {"broken JSON", "{\"api_base\": ", true},
      {"byte-order mark before broken JSON", "\xEF\xBB\xBF{\"api_base\": ", true},
      {"an array", "[1, 2]", true},
      {"a number", "42", true},
      {"a string", "\"settings\"", true},
      {"empty file", "", false},
      {"only blanks", " \r\n", false},
  };
  const fs::path broken = home_.data_dir() / "settings.json.broken";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, the copy kept for an earlier row would make the rows with blank content fail.
    fs::remove(broken);
    put(row.content);
    EXPECT_EQ(config::load_settings(), ordered_json::object());
    EXPECT_EQ(config::api_base(), "https://api.corvane.com");
    // Starts after the two reads, so the single expected warning belongs to the save.
    skyloom_test::LogCapture log;
    config::save_settings({{"start_with_windows", false}});
    EXPECT_EQ(bytes(), lines("{\n  \"start_with_windows\": false\n}"));
    if (row.kept) {
      // The copy holds the original bytes, including a byte-order mark or invalid UTF-8, so the
      // user can still repair it by hand.
      EXPECT_EQ(read_file(broken), row.content);
      EXPECT_THAT(log.lines(),
                  testing::ElementsAre("WARNING Settings file " + utf8(file()) +
                                       " could not be parsed; kept it as " + utf8(broken)));
    } else {
      EXPECT_FALSE(fs::exists(broken));
      EXPECT_THAT(log.lines(), testing::IsEmpty());
    }
  }
}

TEST_F(SettingsFile, TheNewestThreeBrokenFilesAreKept) {
  for (const char* content : {"{\"first\": ", "{\"second\": ", "{\"third\": ", "{\"fourth\": "}) {
    // Replaces the valid file that the previous save left, so each round has something broken to
    // keep.
    put(content);
    config::save_settings({{"start_with_windows", true}});
  }
  const auto kept = [this] {
    std::vector<std::string> contents;
    for (const char* name :
         {"settings.json.broken", "settings.json.broken.1", "settings.json.broken.2"}) {
      contents.push_back(read_file(home_.data_dir() / name));
    }
    return contents;
  };
  // Each new copy takes the plain name and pushes the older ones up a number. With four broken
  // files, the fourth has no number, the third is .1, the second is .2, and the first is dropped.
  EXPECT_THAT(kept(), testing::ElementsAre("{\"fourth\": ", "{\"third\": ", "{\"second\": "));
  EXPECT_FALSE(fs::exists(home_.data_dir() / "settings.json.broken.3"));
  EXPECT_EQ(config::broken_settings_path(2), home_.data_dir() / "settings.json.broken.2");
  // A parsable file is not copied anywhere, and the earlier copies stay as they were.
  config::save_settings({{"start_with_windows", false}});
  EXPECT_THAT(kept(), testing::ElementsAre("{\"fourth\": ", "{\"third\": ", "{\"second\": "));
}

// A hand-edited file is held to the bounds that service answers get, so that nothing nested
// deeper reaches the writer at the next save: a file past them is kept as broken, like any file
// that cannot be parsed.
TEST_F(SettingsFile, AFileBeyondTheShapeBoundsCountsAsBroken) {
  // `levels` levels of nesting in all: the object, then arrays.
  const auto nested = [](std::size_t levels) {
    // nested(3) gives {"a": [[]]}: the object and two arrays. The count must be at least 1, since
    // levels - 1 would wrap around at zero.
    return "{\"a\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // `count` values in all: the object, the array and zeros.
  const auto wide = [](std::size_t count) {
    std::string zeros;
    // wide(4) gives {"a": [0,0]}: the object, the array and two zeros. Adding to i, instead of
    // subtracting from count, avoids wrapping around for counts below 2.
    for (std::size_t i = 0; i + 2 < count; ++i)
      zeros += i == 0 ? "0" : ",0";
    return "{\"a\": [" + zeros + "]}";
  };
  struct Row {
    const char* name;
    std::string content;
    bool within;
  };
  const Row rows[] = {
      {"64 levels", nested(config::MAX_SETTINGS_DEPTH), true},
      {"65 levels", nested(config::MAX_SETTINGS_DEPTH + 1), false},
      {"100,000 levels", nested(100'000), false},
      // The saved key makes it 10,000.
      {"9,999 values", wide(config::MAX_SETTINGS_VALUES - 1), true},
      {"10,001 values", wide(config::MAX_SETTINGS_VALUES + 1), false},
  };
  const fs::path broken = home_.data_dir() / "settings.json.broken";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(broken);
    put(row.content);
    // The key "a" is the probe: it is visible only if the file was accepted, since a refused one
    // reads as an empty object.
    EXPECT_EQ(config::load_settings().contains("a"), row.within);
    config::save_settings({{"start_with_windows", true}});
    // After the save, an accepted file still has its old content beside the new key, while a
    // refused one has been replaced by the new key alone.
    EXPECT_EQ(config::load_settings().contains("a"), row.within);
    EXPECT_EQ(config::load_settings().value("start_with_windows", false), true);
    EXPECT_EQ(fs::exists(broken), !row.within);
    if (!row.within) {
      EXPECT_EQ(read_file(broken), row.content);
    }
  }
}

// Temporary files of a save that was cut short (the program ended between writing one and moving
// it into place) go at the next save; nothing else in the folder does.
TEST_F(SettingsFile, TheNextSaveRemovesTemporaryFilesACrashLeft) {
  // The names of temporary files differ by platform: two numbers on Windows, six letters or digits
  // elsewhere. Only names of the current platform's form are expected to go.
  const bool windows = corvane_skyloom::platform::is_windows();
  const std::vector<std::string> leftovers =
      windows
          ? std::vector<std::string>{"settings.json.4242.0.tmp", "settings.json.broken.4242.1.tmp"}
          : std::vector<std::string>{"settings.json.aB3xY9.tmp", "settings.json.broken.Zz09aa.tmp"};
  // Near misses that must survive: the broken copies themselves, a backup, temporary files
  // belonging to other files, and one whose middle part fits neither form.
  const std::vector<std::string> others = {"settings.json.broken", "settings.json.broken.1",
                                           "settings.json.bak",    "other.json.aB3xY9.tmp",
                                           "settings.json.12.tmp", "device.bin.4242.0.tmp"};
  // The settings file has to be parsable here; a broken one would make the save shift the broken
  // copies and change the expected list.
  put("{\"api_base\": \"https://x.test\"}");
  for (const auto& name : leftovers)
    write_file(home_.data_dir() / name, "{\"start_with_windows\": tr");
  for (const auto& name : others)
    write_file(home_.data_dir() / name, "keep");
  config::save_settings({{"start_with_windows", true}});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home_.data_dir()))
    names.push_back(utf8(entry.path().filename()));
  std::vector<std::string> expected = others;
  expected.push_back("settings.json");
  // Folder entries come in no fixed order, so the names are compared as a set.
  EXPECT_THAT(names, testing::UnorderedElementsAreArray(expected));
}

TEST_F(SettingsFile, AByteOrderMarkIsSkippedOnReadAndNotWritten) {
  put("\xEF\xBB\xBF{\"api_base\": \"https://x.test/\", \"device_name\": \"Jos\xC3\xA9\"}");
  // Loading returns the address as written, with its slash. Only api_base() strips it, so the save
  // below writes the slash back.
  EXPECT_EQ(config::load_settings(),
            ordered_json({{"api_base", "https://x.test/"}, {"device_name", "Jos\xC3\xA9"}}));
  EXPECT_EQ(config::api_base(), "https://x.test");
  config::save_settings({{"start_with_windows", true}});
  EXPECT_EQ(bytes(), lines("{\n  \"api_base\": \"https://x.test/\",\n  \"device_name\": "
                           "\"Jos\\u00e9\",\n  \"start_with_windows\": true\n}"));
  // A byte-order mark alone does not make a file broken.
  EXPECT_FALSE(fs::exists(home_.data_dir() / "settings.json.broken"));
}

TEST_F(SettingsFile, TheSaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  put("{\"api_base\": \"https://x.test\"}");
  config::save_settings({{"start_with_windows", true}});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home_.data_dir()))
    names.push_back(utf8(entry.path().filename()));
  EXPECT_THAT(names, testing::UnorderedElementsAre("settings.json"));
}

TEST_F(SettingsFile, AFileThatCannotBeReadIsNeverOverwritten) {
  // A folder in the file's place stands for any file that exists but cannot be read.
  fs::create_directories(file() / "inside");
  // A file inside keeps the folder from being empty, and its content shows afterwards that the
  // refused save touched nothing.
  write_file(file() / "inside" / "keep", "x");
  skyloom_test::LogCapture log;
  EXPECT_THROW(config::save_settings({{"start_with_windows", true}}), fs::filesystem_error);
  EXPECT_EQ(read_file(file() / "inside" / "keep"), "x");
  ASSERT_EQ(log.lines().size(), 1u);
  // Only the beginning and end of the message are compared, because the system's reason between
  // the brackets varies.
  EXPECT_THAT(log.lines()[0],
              testing::StartsWith("ERROR Settings file " + utf8(file()) + " cannot be read ("));
  EXPECT_THAT(log.lines()[0], testing::EndsWith("); it is left unchanged"));
  // An unreadable file is not treated as broken: nothing is known about its content, so the save
  // stops instead of making a copy and starting anew.
  EXPECT_FALSE(fs::exists(home_.data_dir() / "settings.json.broken"));
}

TEST_F(SettingsFile, AFileThatCannotBeWrittenIsAnErrorForTheCaller) {
  const std::string before = "{\"api_base\": \"https://x.test\"}";
  put(before);
  {
    // Blocks replacement of the settings file until the end of this block, so the checks and the
    // second save below run with writing possible again.
    skyloom_test::RefusedReplacement refused(file());
    EXPECT_THROW(config::save_settings({{"start_with_windows", true}}), fs::filesystem_error);
  }
  // The file is as it was, and the failed write left nothing beside it.
  EXPECT_EQ(bytes(), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home_.data_dir()))
    names.push_back(utf8(entry.path().filename()));
  EXPECT_THAT(names, testing::ElementsAre("settings.json"));
  // Once writing works again, so does the save.
  config::save_settings({{"start_with_windows", true}});
  EXPECT_EQ(config::load_settings().value("start_with_windows", false), true);
}

TEST_F(SettingsFile, NonObjectValuesAreRefused) {
  // A wrong argument is reported with a different exception type than a failing disk, so callers
  // can tell the two apart.
  EXPECT_THROW(config::save_settings(ordered_json::array({1})), std::invalid_argument);
}

TEST_F(SettingsFile, ApiBaseChoosesAndStripsEverySlash) {
  struct Row {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;
    const char* expected;
  };
  const Row rows[] = {
      {"nothing given", std::nullopt, std::nullopt, "https://api.corvane.com"},
      {"environment, three slashes", "https://env.test///", R"({"api_base": "https://file.test"})",
       "https://env.test"},
      {"empty environment uses the file", "", R"({"api_base": "https://file.test/"})",
       "https://file.test"},
      {"empty setting", std::nullopt, R"({"api_base": ""})", "https://api.corvane.com"},
      {"null setting", std::nullopt, R"({"api_base": null})", "https://api.corvane.com"},
      {"false setting", std::nullopt, R"({"api_base": false})", "https://api.corvane.com"},
      {"zero setting", std::nullopt, R"({"api_base": 0})", "https://api.corvane.com"},
      {"empty list setting", std::nullopt, R"({"api_base": []})", "https://api.corvane.com"},
      {"non-text setting ignored", std::nullopt, R"({"api_base": true})",
       "https://api.corvane.com"},
      {"number setting ignored", std::nullopt, R"({"api_base": 8080})", "https://api.corvane.com"},
      {"object setting ignored", std::nullopt, R"({"api_base": {"a": 1}})",
       "https://api.corvane.com"},
      {"blanks are kept", " https://sp.test /", std::nullopt, " https://sp.test "},
      {"only slashes", "///", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows without file content must not see the file of the row before.
    fs::remove(file());
    if (row.file) put(*row.file);
    ScopedEnv env("CORVANE_API_BASE", row.env);
    EXPECT_EQ(config::api_base(), row.expected);
  }
}

// Nothing is cached: an edited file or a changed variable takes effect at the next call, without a
// restart.
TEST_F(SettingsFile, EveryCallReadsAfresh) {
  put(R"({"api_base": "https://one.test"})");
  EXPECT_EQ(config::api_base(), "https://one.test");
  put(R"({"api_base": "https://two.test"})");
  EXPECT_EQ(config::api_base(), "https://two.test");
  ScopedEnv env("CORVANE_API_BASE", "http://127.0.0.1:8080/");
  EXPECT_EQ(config::api_base(), "http://127.0.0.1:8080");
}
