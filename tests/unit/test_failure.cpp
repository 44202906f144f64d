// The words for a failure and the guard around thread entries, window procedures and posted tasks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"
#include "support/log_capture.h"

namespace {

using corvane_skyloom::get_logger;
using corvane_skyloom::logging_setup::Logger;
using corvane_skyloom::platform::describe;
using corvane_skyloom::platform::describe_current_exception;
using corvane_skyloom::platform::run_guarded;
using testing::ElementsAre;
using testing::HasSubstr;

struct Thrown {
  const char* what;
  std::function<void()> raise;
  std::string described;
};

// A standard exception keeps its own text, so an empty one stays "" and is not replaced by
// "unknown error"; that wording is for thrown values not derived from std::exception.
std::vector<Thrown> thrown() {
  return {
      {"a standard exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"one with an empty text", [] { throw std::runtime_error(""); }, ""},
      {"a number", [] { throw 42; }, "unknown error"},
      {"a string literal", [] { throw "text"; }, "unknown error"},
  };
}

TEST(DescribeFailure, GivesTheStandardTextOrUnknownError) {
  for (const auto& row : thrown()) {
    SCOPED_TRACE(row.what);
    try {
      row.raise();
    } catch (...) {
      // Both forms must agree while the exception is being handled: one looks it up itself, the
      // other is handed a pointer to it.
      EXPECT_EQ(describe_current_exception(), row.described);
      EXPECT_EQ(describe(std::current_exception()), row.described);
    }
  }
  EXPECT_EQ(describe(nullptr), "unknown error");
  // Outside a handler there is no current exception, so the result matches that for a null
  // pointer.
  EXPECT_EQ(describe_current_exception(), "unknown error");
}

TEST(RunGuarded, LogsEachFailureWithItsTraceAndCarriesOn) {
  for (const auto& row : thrown()) {
    SCOPED_TRACE(row.what);
    skyloom_test::LogCapture log;
    const bool ran =
        run_guarded(get_logger(), row.raise, "Tray menu action failed (%s): %s", "Open");
    EXPECT_FALSE(ran);
    // The caller's argument fills the first %s, and the guard adds the failure's description for
    // the last one.
    EXPECT_THAT(log.lines(), ElementsAre("ERROR Tray menu action failed (Open): " + row.described));
    ASSERT_EQ(log.traces().size(), 1u);
    // The trace names the place that guarded the work, not the guard itself.
    EXPECT_THAT(log.traces()[0], HasSubstr("caught in"));
    // GoogleTest builds the class name from suite and test name, so renaming this test means
    // changing this text.
    EXPECT_THAT(log.traces()[0], HasSubstr("RunGuarded_LogsEachFailureWithItsTraceAndCarriesOn"));
  }
}

TEST(RunGuarded, WorkThatSucceedsLogsNothing) {
  skyloom_test::LogCapture log;
  int runs = 0;
  EXPECT_TRUE(run_guarded(
      get_logger(), [&] { ++runs; }, "Unexpected error in a posted task: %s"));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(log.lines().empty());
}

TEST(RunGuarded, WithoutALogStillStopsTheFailure) {
  // The platform's stand-in sink writes nowhere; the guard still keeps the failure in.
  EXPECT_FALSE(run_guarded(
      corvane_skyloom::platform::no_log(), [] { throw std::runtime_error("boom"); },
      "Tray icon failure: %s"));
}

// Call sites log without a guard of their own.
static_assert(noexcept(std::declval<Logger&>().info("Pairing succeeded; token secured via %s",
                                                    1.5)));
// Checked by the compiler without running the call. The noexcept operator looks at the whole
// expression, so building the arguments must not throw either.
static_assert(noexcept(std::declval<Logger&>().exception("Unhandled engine error: %s",
                                                         std::string())));

}  // namespace
