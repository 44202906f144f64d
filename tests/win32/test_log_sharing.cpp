// skyloom.log under Windows' file sharing rules: other handles on it must not stop logging or
// cost records or backups.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/host.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace logging = corvane_skyloom::logging_setup;
using skyloom_test::read_file;
using skyloom_test::TempDir;

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Another program's handle on the file, with the sharing it grants us.
UniqueHandle open_other(const fs::path& path, DWORD share) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << GetLastError();
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

logging::LogRecord record_of_length(std::size_t length, char fill) {
  logging::LogRecord record;
  record.message = std::string(length - 35, fill);
  return record;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

class LogSharing : public ::testing::Test {
 protected:
  fs::path log() const { return dir_.path() / "skyloom.log"; }
  fs::path backup(int n) const { return dir_.path() / ("skyloom.log." + std::to_string(n)); }
  std::string everything() const {
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      all += read_file(entry.path());
    return all;
  }
  TempDir dir_;
};

}  // namespace

TEST_F(LogSharing, OthersMayReadWriteAndRenameTheOpenLog) {
  logging::RotatingFileOutput out(log(), 200, 3, "\r\n");
  out.handle(record_of_length(100, 'a'));
  // What a second instance of the program does, and what a tail -f that allows renaming does.
  std::FILE* second = corvane_skyloom::platform::open_shared_append(log());
  ASSERT_NE(second, nullptr);
  const auto reader = open_other(log(), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  out.handle(record_of_length(150, 'b'));  // rotates past both handles
  std::fclose(second);
  EXPECT_EQ(count_of(read_file(backup(1)), std::string(60, 'a')), 1u);
  EXPECT_EQ(count_of(read_file(log()), std::string(60, 'b')), 1u);
}

TEST_F(LogSharing, AReaderThatForbidsRenamingDelaysTheRotationAndLosesNothing) {
  logging::RotatingFileOutput out(log(), 200, 3, "\r\n");
  for (char marker : std::string("ABC"))
    out.handle(record_of_length(200, marker));
  {
    // Get-Content and most editors share reading and writing, not deletion.
    const auto reader = open_other(log(), FILE_SHARE_READ | FILE_SHARE_WRITE);
    for (char marker : std::string("DE"))
      out.handle(record_of_length(200, marker));
    const std::string live = read_file(log());
    for (char marker : std::string("CDE"))
      EXPECT_EQ(count_of(live, std::string(100, marker)), 1u) << marker;
    EXPECT_EQ(count_of(read_file(backup(1)), std::string(100, 'B')), 1u);
    EXPECT_EQ(count_of(read_file(backup(2)), std::string(100, 'A')), 1u);
  }
  out.handle(record_of_length(200, 'F'));
  EXPECT_EQ(count_of(read_file(log()), std::string(100, 'F')), 1u);
  EXPECT_EQ(count_of(read_file(backup(1)), std::string(100, 'E')), 1u);
  const std::string all = everything();
  for (char marker : std::string("BCDEF"))
    EXPECT_EQ(count_of(all, std::string(100, marker)), 1u) << marker;
  EXPECT_FALSE(fs::exists(backup(4)));
}
