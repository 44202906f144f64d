// The process entry of CorvaneSkyloom.exe. Preparing the program (the diagnostic log, the platform
// services) is guarded by skyloom_main, which leaves an emergency record when it fails; then the
// start-up sequence runs the desktop application. The process ends without running static
// destructors, since background threads (the engine's worker inside a network call, a pairing
// attempt) may still run.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/entry.h"
#include "corvane_skyloom/logbook.h"
#include "corvane_skyloom/platform/services.h"
#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/telemetry_journal.h"
#include "corvane_skyloom/ui/skyloom_app.h"

namespace {

std::vector<std::string> command_line_arguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i)
    args.push_back(corvane_skyloom::platform::win32::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace corvane_skyloom;
  // Before anything loads a library: from here on a library named without a path comes from
  // System32 only, never from the current folder or PATH, where another user may plant one.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  const std::vector<std::string> args = command_line_arguments();
  // The one set of platform services of the run. Never destroyed: the process ends with _Exit,
  // while detached workers may still use them.
  std::optional<platform::Services> services;
  const int status = run_program(args, services, [](platform::Services& run_services) {
    return std::make_unique<SkyloomApp>(run_services, journal_in_data_folder(),
                                        logbook::logbook_in_data_folder());
  });
  // Every log record is flushed as it is written.
  end_process(status);
}
