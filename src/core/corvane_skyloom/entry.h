// The program's entry: the outer layer that records a failure before the log exists, and the
// start-up sequence that takes the single-instance lock, reconciles start-with-Windows, builds the
// desktop application and runs it.
//
//   int status = skyloom_main(prepare, [&] { return run_startup_sequence(args, deps); });
//
// The desktop application is reached through DesktopApplication, so the sequence runs unchanged
// against the real interface and against stand-ins.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "corvane_skyloom/platform/run_key.h"
#include "corvane_skyloom/platform/services.h"
#include "corvane_skyloom/platform/session_guard.h"
#include "corvane_skyloom/single_instance.h"

namespace corvane_skyloom {

// What the start-up sequence needs of the desktop application. It is built on the main thread,
// which then runs its interface loop.
class DesktopApplication {
 public:
  virtual ~DesktopApplication() = default;

  // Runs the interface loop on the calling thread; returns once quit() has ended it.
  virtual void run() = 0;

  // Queues `task` to run on the interface loop as soon as it is free. Safe from any thread. Tasks
  // posted before run() are carried out once the loop starts; after the loop has ended they are
  // dropped.
  virtual void post(std::function<void()> task) = 0;

  // Interface thread only.
  virtual void show_window() = 0;
  virtual void hide_to_tray() = 0;

  // Ends the interface loop; safe from any thread.
  virtual void quit() = 0;

  // `finish` is the rest of the exit sequence after the loop (the lock released, the last log
  // line). When Windows ends the session, the process may be ended as soon as the interface
  // thread has answered, so the application runs `finish` itself right then; the sequence does
  // not run it a second time. Interface thread.
  virtual void set_session_end(std::function<void()> finish) { static_cast<void>(finish); }
};

// Builds the application: the window, its collaborators, the tray icon.
using ApplicationFactory = std::function<std::unique_ptr<DesktopApplication>()>;

namespace entry {

inline constexpr std::string_view TRAY_ARGUMENT = "--tray";
// Development builds only: a thread faults this long after the start, to show the crash report.
inline constexpr std::string_view FAULT_ON_PURPOSE_ARGUMENT = "--fault-on-purpose";
inline constexpr int FAULT_ON_PURPOSE_DELAY_MS = 2000;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_RUNNING = 1;
// The process's status when preparing the program failed.
inline constexpr int EXIT_PREPARE_FAILED = 2;

// The collaborators of the start-up sequence, every one filled by the process entry (run_program):
// nothing here reaches the platform by itself.
struct StartupDeps {
  // The start-with-Windows key (the user's Run key in the program); required.
  platform::RunKey* run_key = nullptr;
  ApplicationFactory make_application;
  std::uint16_t lock_port = LOCK_PORT;
  // The single-instance lock's guard and listener for a port; platform_lock_parts in the
  // program. Required.
  std::function<InstanceLock::Parts(std::uint16_t port)> lock_parts;
  // Hands over to the running instance; signal_existing_instance in the program. None: no
  // request is sent.
  std::function<bool(std::uint16_t port)> signal_existing;
  // Lets the running instance's process take the foreground; allow_foreground_to in the program.
  // None: nothing is allowed.
  std::function<void(std::uint32_t process_id)> allow_foreground;
};

// Gives `deps` the platform's own lock parts, hand-over and foreground permission: what the
// process entry hands the sequence beside the Run key and the application.
void use_platform_for_instances(StartupDeps& deps);

// Whether the program starts hidden in the tray: an argument equals "--tray" exactly.
bool wants_tray(std::span<const std::string> args);

// The start-up sequence. Returns the exit status: 0 after a clean exit or a hand-over to the
// running instance (whether or not it took the request), 1 when a failure escaped while the
// application was built or ran. The lock is released before it returns, and only then is the
// application destroyed. Throws std::invalid_argument without a Run key.
int run_startup_sequence(std::span<const std::string> args, const StartupDeps& deps);

// Where the emergency record goes: APPDATA when set and not empty, else the home folder, then
// Corvane/Skyloom/logs/skyloom.log. Does not create anything.
std::filesystem::path emergency_log_path();

// Appends the emergency record for `failure` to emergency_log_path(), creating its folders: the
// line "FATAL startup failure before logging was available" and the failure's trace, in UTF-8 with
// the platform's line ends, no time stamp, no level. Never fails; its own failures are ignored.
// `where` names the place that caught the failure, for the trace.
void emergency_log(const std::exception_ptr& failure,
                   const std::source_location& where = std::source_location::current()) noexcept;

}  // namespace entry

// Builds the application on the run's platform services.
using ApplicationOnServices =
    std::function<std::unique_ptr<DesktopApplication>(platform::Services& services)>;

// What each process entry does: prepares the program (the diagnostic log, then the platform
// services, kept in `services`, then `also_prepare`) under skyloom_main's guard, then runs the
// start-up sequence with the application `make_application` builds. `services` belongs to the
// caller, who never destroys it: detached workers may still use it while the process ends.
// Returns the exit status, EXIT_PREPARE_FAILED when anything failed outside the sequence's own
// guard; never throws.
int run_program(std::span<const std::string> args, std::optional<platform::Services>& services,
                const ApplicationOnServices& make_application,
                const std::function<void()>& also_prepare = {}) noexcept;

// The outer entry. Runs `prepare` (which sets up the diagnostic log) under a guard: should it
// fail in any way, the emergency record is written and the same failure is thrown on. Otherwise
// returns what `sequence` returns; failures inside the sequence are not guarded here.
int skyloom_main(const std::function<void()>& prepare, const std::function<int()>& sequence);

}  // namespace corvane_skyloom
