// The process entry of CorvaneSkyloom. Preparing the program (the diagnostic log) is guarded by
// skyloom_main, which leaves an emergency record when it fails; then the start-up sequence runs.
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "corvane_skyloom/entry.h"
#include "corvane_skyloom/headless_app.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/run_key.h"
#include "corvane_skyloom/startup.h"

namespace {

extern "C" void on_stop_signal(int) {
  corvane_skyloom::HeadlessApplication::request_quit_from_signal();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane_skyloom;
  // Only "--tray" is ever looked at, and it is plain ASCII in any code page.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::unique_ptr<platform::RunKey> run_key;
  try {
    return skyloom_main(
        [&] {
          get_logger();
          run_key = platform::open_user_run_key(startup::RUN_KEY);
          std::signal(SIGINT, on_stop_signal);
          std::signal(SIGTERM, on_stop_signal);
        },
        [&] {
          entry::StartupDeps deps;
          deps.run_key = run_key.get();
          // The window-less stand-in until the desktop interface takes its place.
          deps.make_application = [] { return std::make_unique<HeadlessApplication>(); };
          return entry::run_startup_sequence(args, deps);
        });
  } catch (...) {
    // The emergency record is written; end unsuccessfully, without a crash dialog.
    return entry::EXIT_PREPARE_FAILED;
  }
}
