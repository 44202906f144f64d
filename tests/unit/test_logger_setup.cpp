// get_logger sets up one process-wide logger; this suite owns its process, so it sees the first
// call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_skyloom/logging_setup.h"
#include "support/test_support.h"

namespace logging = corvane_skyloom::logging_setup;
namespace fs = std::filesystem;

namespace {

// Counts overlapping matches too, since each search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
int count_of(const std::string& haystack, const std::string& needle) {
  int count = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++count;
  return count;
}

}  // namespace

TEST(GetLogger, FailsUntilTheLogsFolderCanBeMadeThenSetsUpOnce) {
  skyloom_test::ScopedDataHome home;
  fs::create_directories(home.data_dir());
  // A plain file under the folder's name makes creating the folder fail. The calls after its
  // removal show that the failure was not remembered.
  skyloom_test::write_file(home.data_dir() / "logs", "a file where the folder belongs");
  EXPECT_ANY_THROW(logging::get_logger());

  fs::remove(home.data_dir() / "logs");
  logging::Logger& first = logging::get_logger();
  logging::Logger& again = logging::get_logger("skyloom");
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(first.name(), "skyloom");

  again.info("%s v%s starting up", "Corvane Skyloom", "0.1.0");
  const std::string text = skyloom_test::read_file(home.data_dir() / "logs" / "skyloom.log");
  // One line proves that the second get_logger call added no second output, which would have
  // written the record twice.
  EXPECT_EQ(count_of(text, "INFO     Corvane Skyloom v0.1.0 starting up"), 1) << text;
}
