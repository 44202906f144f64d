// Without Windows there is no simulator to attach to; the source says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/simconnect_link.h"
#include "corvane_skyloom/simconnect_source.h"
#include "support/log_capture.h"

namespace {

TEST(SimConnectLinkPosix, OpeningFailsWithItsReason) {
  const auto link = corvane_skyloom::platform::make_simconnect_link(corvane_skyloom::get_logger());
  EXPECT_THROW(
      {
        try {
          (void)link->open();
        } catch (const corvane_skyloom::platform::SimConnectError& error) {
          EXPECT_STREQ(error.what(), "SimConnect is available only on Windows");
          throw;
        }
      },
      corvane_skyloom::platform::SimConnectError);
  EXPECT_TRUE(corvane_skyloom::platform::simconnect_search_folders().empty());
}

TEST(SimConnectLinkPosix, DefaultSourceWaitsForASimulatorThatCannotCome) {
  skyloom_test::LogCapture log;
  corvane_skyloom::sim::SimConnectSource source(
      corvane_skyloom::platform::make_simconnect_link(corvane_skyloom::get_logger()));
  EXPECT_FALSE(source.connect());
  EXPECT_EQ(source.last_error(), "SimConnect is available only on Windows");
  EXPECT_THAT(log.lines(),
              testing::ElementsAre("INFO MSFS not available yet (SimConnect is available only on "
                                   "Windows)"));
}

}  // namespace
