#include <gtest/gtest.h>

#include "corvane_skyloom/platform/tray_icon.h"

namespace {

using namespace corvane_skyloom::platform;

TEST(TrayIconPosix, IsUnavailableWithAReason) {
  try {
    create_tray_icon(TrayIconOptions{});
    FAIL() << "a tray icon was created";
  } catch (const TrayUnavailable& error) {
    EXPECT_STREQ(error.what(), "no notification area on this system");
  }
}

}  // namespace
