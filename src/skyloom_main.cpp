// The process entry of CorvaneSkyloom on Linux: the application without a window. Preparing the
// program (the diagnostic log, the platform services) is guarded by skyloom_main, which leaves an
// emergency record when it fails; then the start-up sequence runs.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/entry.h"
#include "corvane_skyloom/headless_app.h"
#include "corvane_skyloom/logbook.h"
#include "corvane_skyloom/platform/services.h"
#include "corvane_skyloom/telemetry_journal.h"

namespace {

extern "C" void on_stop_signal(int) {
  corvane_skyloom::HeadlessApplication::request_quit_from_signal();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane_skyloom;
  // Only "--tray" is ever looked at, and it is plain ASCII in any code page.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The one set of platform services of the run. It is never destroyed: the process ends with
  // std::exit, which leaves it to detached workers that may still use it.
  std::optional<platform::Services> services;
  const int status = run_program(
      args, services,
      [](platform::Services& run_services) {
        return std::make_unique<HeadlessApplication>(run_services, journal_in_data_folder(),
                                                     logbook::logbook_in_data_folder());
      },
      [] {
        std::signal(SIGINT, on_stop_signal);
        std::signal(SIGTERM, on_stop_signal);
      });
  std::exit(status);
}
