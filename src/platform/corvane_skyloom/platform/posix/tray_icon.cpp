/*
 * Creating a tray icon here throws TrayUnavailable whatever the options say.
 */
#include "corvane_skyloom/platform/tray_icon.h"

namespace corvane_skyloom::platform {

std::unique_ptr<TrayIcon> create_tray_icon(TrayIconOptions) {
  throw TrayUnavailable("no notification area on this system");
}

}  // namespace corvane_skyloom::platform
