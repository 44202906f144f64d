#include "corvane_skyloom/entry.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/crash_report.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/startup.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom {

namespace fs = std::filesystem;

namespace entry {

bool wants_tray(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& arg) { return arg == TRAY_ARGUMENT; });
}

namespace {

// Asks the running instance to show its window. Only that instance may take the foreground from
// this launch; the request goes to the port only when the instance listens there itself, since
// another program (or another user's instance) may hold it.
void hand_over(const InstanceLock& lock, const StartupDeps& deps) {
  const auto& holder = lock.holder();
  if (holder && deps.allow_foreground) deps.allow_foreground(holder->process_id);
  if (holder && !holder->receives_hand_overs) {
    get_logger().info("The running instance does not listen on %s; its window stays as it is",
                      lock.address());
    return;
  }
  if (deps.signal_existing) deps.signal_existing(deps.lock_port);
}

}  // namespace

void use_platform_for_instances(StartupDeps& deps) {
  deps.lock_parts = platform_lock_parts;
  deps.signal_existing = [](std::uint16_t port) { return signal_existing_instance(port); };
  deps.allow_foreground = platform::allow_foreground_to;
}

int run_startup_sequence(std::span<const std::string> args, const StartupDeps& deps) {
  if (deps.run_key == nullptr) throw std::invalid_argument("the start-up sequence needs a Run key");
  if (!deps.lock_parts) throw std::invalid_argument("the start-up sequence needs the lock's parts");
  platform::RunKey& run_key = *deps.run_key;
  auto& log = get_logger();
  log.info(std::string(58, '='));
  log.info("%s v%s starting up", APP_NAME, VERSION);
  log.info("API base: %s", config::api_base());

  InstanceLock lock(deps.lock_port, deps.lock_parts(deps.lock_port));
  if (!lock.acquire()) {
    if (lock.taken_by_another()) {
      // Whatever becomes of the request, this launch never runs beside the instance.
      hand_over(lock, deps);
      log.info("%s is already running \xE2\x80\x94 brought the existing window forward", APP_NAME);
      return EXIT_OK;
    }
    log.error("Could not take the single-instance lock on %s: %s; starting without it",
              lock.address(), lock.failure_reason());
  }

  // Neither step is worth failing the start-up for: each failure is logged, and start-up goes on.
  platform::run_guarded(
      log, [&] { startup::apply_startup_preference(run_key); },
      "Could not apply the start-with-Windows preference: %s");
  platform::run_guarded(
      log, [&] { log.info("Start with Windows: %s", startup::status_text(run_key)); },
      "Could not read the start-with-Windows status: %s");

  // The application outlives the lock's listener, whose callback posts to it.
  std::unique_ptr<DesktopApplication> app;
  int status = EXIT_OK;
  // The end of a clean exit; run once, by the application when the session ends, else below.
  bool finished = false;
  const auto finish_clean_exit = [&] {
    if (finished) return;
    finished = true;
    lock.release();
    log.info("%s exited cleanly", APP_NAME);
  };
  try {
    if (!deps.make_application) throw std::logic_error("no application to build");
    app = deps.make_application();
    if (!app) throw std::logic_error("the application was not built");
    DesktopApplication* const target = app.get();
    // Runs on the listener thread: only hands the work over to the interface loop.
    lock.listen([target] { target->post([target] { target->show_window(); }); });
    app->set_session_end(finish_clean_exit);
    if (wants_tray(args)) app->hide_to_tray();
    app->run();
  } catch (...) {
    log.exception("Fatal startup error: %s", platform::describe_current_exception());
    status = EXIT_FAILURE_RUNNING;
  }
  if (status == EXIT_OK) {
    finish_clean_exit();
  } else {
    lock.release();
  }
  app.reset();
  return status;
}

fs::path emergency_log_path() {
  fs::path base;
  if (auto appdata = platform::env_var("APPDATA"); appdata && !appdata->empty()) {
    base = text::path_from_utf8(*appdata);
  } else {
    base = platform::home_dir();
  }
  return base / "Corvane" / "Skyloom" / "logs" / "skyloom.log";
}

void emergency_log(const std::exception_ptr& failure, const std::source_location& where) noexcept {
  std::FILE* file = nullptr;
  try {
    const fs::path path = emergency_log_path();
    fs::create_directories(path.parent_path());
    file = platform::open_file(path, "ab");
    if (file == nullptr) return;
    const std::string_view line_end = platform::text_line_end();
    const std::string record = "FATAL startup failure before logging was available\n" +
                               logging_setup::exception_trace(failure, where) + "\n";
    std::string bytes;
    for (const char c : record) {
      if (c == '\n') {
        bytes += line_end;
      } else {
        bytes += c;
      }
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
  } catch (...) {
    // Nothing more can be done; the failure that brought us here goes on regardless.
  }
  if (file != nullptr) std::fclose(file);
}

}  // namespace entry

namespace {

// What the last run left when it crashed is taken now, before this run can leave its own; then
// the crash handler is installed. Neither is worth failing the start for.
void prepare_for_crashes(platform::Services& services, std::span<const std::string> args) {
  platform::run_guarded(
      get_logger(),
      [&] {
        const fs::path logs = config::log_dir();
        services.last_run_crash = platform::take_last_crash(logs);
        platform::install_crash_handler({logs, logs / std::string(logging_setup::LOG_FILE_NAME)});
      },
      "Could not prepare the crash report: %s");
  if (!config::PACKAGED_BUILD &&
      std::find(args.begin(), args.end(), entry::FAULT_ON_PURPOSE_ARGUMENT) != args.end()) {
    get_logger().warning("Faulting on purpose in %s ms (%s)", entry::FAULT_ON_PURPOSE_DELAY_MS,
                         entry::FAULT_ON_PURPOSE_ARGUMENT);
    platform::fault_on_purpose(entry::FAULT_ON_PURPOSE_DELAY_MS);
  }
}

}  // namespace

int run_program(std::span<const std::string> args, std::optional<platform::Services>& services,
                const ApplicationOnServices& make_application,
                const std::function<void()>& also_prepare) noexcept {
  try {
    return skyloom_main(
        [&] {
          services = platform::make_services(startup::RUN_KEY, SERVICE_TIMEOUTS, get_logger());
          prepare_for_crashes(*services, args);
          if (also_prepare) also_prepare();
        },
        [&] {
          entry::StartupDeps deps;
          deps.run_key = services->run_key.get();
          deps.make_application = [&] { return make_application(*services); };
          entry::use_platform_for_instances(deps);
          return entry::run_startup_sequence(args, deps);
        });
  } catch (...) {
    // The emergency record is written; end unsuccessfully, without a crash dialog.
    return entry::EXIT_PREPARE_FAILED;
  }
}

int skyloom_main(const std::function<void()>& prepare, const std::function<int()>& sequence) {
  try {
    prepare();
  } catch (...) {
    entry::emergency_log(std::current_exception());
    throw;
  }
  return sequence();
}

}  // namespace corvane_skyloom
