#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/text.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvane_skyloom::text::path_to_utf8;
using ::testing::HasSubstr;
using ::testing::StartsWith;

fs::path program() {
  std::string path = SKYLOOM_PROGRAM_PATH;
  // The build records a host path; under Wine the host's root is drive Z:.
  if (corvane_skyloom::platform::is_windows() && path.starts_with("/")) path = "Z:" + path;
  return corvane_skyloom::text::path_from_utf8(path);
}

// The logs folder cannot be created because a file stands where the data folder should be.
// Without APPDATA the emergency record has its own place below the home folder.
TEST(Program, LogsFolderThatCannotBeCreatedLeavesARecordBelowHome) {
  skyloom_test::TempDir root;
  skyloom_test::write_file(root.path() / "Corvane", "in the way");
  fs::create_directories(root.path() / "home");
  const std::string home = path_to_utf8(root.path() / "home");
  skyloom_test::ScopedEnv appdata("APPDATA", std::nullopt);
  skyloom_test::ScopedEnv xdg("XDG_CONFIG_HOME", path_to_utf8(root.path()));
  skyloom_test::ScopedEnv posix_home("HOME", home);
  skyloom_test::ScopedEnv windows_home("USERPROFILE", home);

  const int status = skyloom_test::ChildProcess(program(), {"--tray"}).wait();
  EXPECT_NE(status, 0);

  const std::string record = skyloom_test::read_file(root.path() / "home" / "Corvane" / "Skyloom" /
                                                     "logs" / "skyloom.log");
  const std::string line_end(corvane_skyloom::platform::text_line_end());
  EXPECT_THAT(record, StartsWith("FATAL startup failure before logging was available" + line_end +
                                 "Trace (most recent call last):" + line_end));
  EXPECT_THAT(record, HasSubstr(line_end + "filesystem_error: "));
  EXPECT_EQ(skyloom_test::read_file(root.path() / "Corvane"), "in the way");
}

// With APPDATA set, the record and the log name the same folder: neither can be written, and the
// program still ends unsuccessfully.
TEST(Program, RecordThatCannotBeWrittenEitherStillEndsUnsuccessfully) {
  skyloom_test::TempDir root;
  skyloom_test::write_file(root.path() / "Corvane", "in the way");
  skyloom_test::ScopedEnv appdata("APPDATA", path_to_utf8(root.path()));

  EXPECT_NE(skyloom_test::ChildProcess(program(), {}).wait(), 0);
  EXPECT_EQ(skyloom_test::read_file(root.path() / "Corvane"), "in the way");
}

}  // namespace
