#include "corvane_skyloom/platform/crash_report.h"

namespace corvane_skyloom::platform {

// The native build is for the portable code and its tests: a crash there is the debugger's or the
// sanitizer's to report.
bool install_crash_handler(const CrashHandlerSetup&) {
  return false;
}

}  // namespace corvane_skyloom::platform
