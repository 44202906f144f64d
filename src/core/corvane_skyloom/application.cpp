/*
 * Builds the program's parts around one task loop and steers pairing, streaming, updates and exit.
 * Snapshots go from the engine into the pump, whose passes run on the loop and feed the landing
 * notifier, a waiting update and the window. Pairing and update checks run on detached threads
 * that hand their result back to the loop, and a flag for each keeps a second one from starting
 * meanwhile. The device token sits in a shared cell that the engine asks for the current value, so
 * it is set before the engine starts. Once quitting_ is set, no further update check begins.
 */
#include "corvane_skyloom/application.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/diagnostics.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/pairing.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/simconnect_source.h"
#include "corvane_skyloom/update_keys.h"

namespace corvane_skyloom {

bool is_web_address(std::string_view address) {
  std::string lowered(address.substr(0, 8));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char outside ASCII can have.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.starts_with("https://") || lowered.starts_with("http://");
}

std::optional<std::string> Application::TokenCell::get() const {
  // Returns a copy made under the lock: the engine's worker may ask for the token while pairing or
  // unpairing replaces it.
  std::lock_guard guard(lock);
  return value;
}

void Application::TokenCell::set(std::optional<std::string> token) {
  // The log masks this very token first, wherever it turns up.
  logging_setup::set_own_token(token);
  // Only now can other threads read the new token, so one that gets it here cannot log it before
  // the mask knows it.
  std::lock_guard guard(lock);
  value = std::move(token);
}

Application::Application(platform::Services& services, std::shared_ptr<TaskLoop> loop,
                         std::shared_ptr<TelemetryJournal> journal,
                         std::shared_ptr<logbook::Logbook> logbook)
    : services_(services),
      stores_(storage::stores_in(services)),
      loop_(std::move(loop)),
      logbook_(std::move(logbook)) {
  // A token that cannot be read never stops the program: the pairing view says why.
  storage::StoredToken stored = storage::read_stored_token(stores_);
  token_->set(std::move(stored.token));
  // There is no window yet; attach() shows the reason once there is one.
  token_problem_ = std::move(stored.problem);
  api_ = std::make_shared<SkyloomApi>(
      view::device_name(config::text_setting("device_name"), services_.host->computer_name()), "",
      services_.transport);
  sim_ = std::make_shared<sim::SimConnectSource>(services_.simconnect);
  // The pump starts its grid now: the first pass 200 ms from here.
  SnapshotPump::Callbacks pump;
  // A steady clock, so that a change of the PC's wall time does not shift the pump's grid.
  pump.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // Holds the loop itself and not this object, so the pump keeps the loop alive as long as it may
  // schedule a pass.
  pump.schedule = [loop = loop_](int delay_ms, std::function<void()> pass) {
    loop->post_after(delay_ms, std::move(pass));
  };
  pump.wake = [loop = loop_](std::function<void()> arm) { loop->post(std::move(arm)); };
  // Observing is kept apart from drawing: landing notices and a waiting update work without a
  // window, while draw does nothing until one is attached.
  pump.observe = [this](const Snapshot& snap) { notify_landing(snap); };
  pump.observed_alike = &tray_menu::LandingNotifier::alike;
  pump.draw = [this](const Snapshot& snap) {
    if (window_ != nullptr) window_->draw(snap);
  };
  pump.failed = [](const char* what) {
    get_logger().exception("Could not draw the engine's state: %s", what);
  };
  pump_ = std::make_shared<SnapshotPump>(std::move(pump));
  // The engine gets a way to ask for the token, not the token, so a new pairing takes effect
  // without building a new engine. The lambdas share the cell and the pump, which stay valid for a
  // worker that outlives this object.
  engine_ = std::make_unique<SkyloomEngine>(
      api_, sim_, [token = token_] { return token->get(); },
      [pump = pump_](const Snapshot& snap) { pump->push(snap); }, services_.sleep);
  engine_->use_journal(std::move(journal));
  // On the engine's worker: a landing is on the disk before the next tick, told again with the
  // service's verdict when that came later.
  engine_->on_landing([book = logbook_](const logbook::Entry& landing, auto /*frames*/) {
    // The logbook is optional; without one the landing is not kept.
    if (book) book->keep(landing);
  });
  make_update_checker();
}

void Application::make_update_checker() {
  const auto running = update_feed::parse_version(VERSION);
  // Without a readable version of its own the program cannot tell what is newer, and without a
  // verifier it cannot check a download. updates_ then stays null, which the other update methods
  // test for.
  if (!running || !services_.signatures) return;
  // An exception in here, for example from finding the data folder, turns off updates only; the
  // rest of the program still starts.
  try {
    const std::filesystem::path folder = config::data_dir();
    update_check::UpdateChecker::Collaborators c;
    c.transport = services_.transport;
    c.verifier = services_.signatures;
    c.store = update_check::file_state_store(folder / update_check::STATE_FILE_NAME);
    c.trusted_keys = [] { return update_keys::trusted_keys(); };
    c.now = [] { return std::chrono::system_clock::now(); };
    c.api_base = config::api_base();
    c.running = *running;
    c.download_folder = folder / update_check::DOWNLOAD_FOLDER_NAME;
    // Copied before the collaborators are moved away; start() needs the folder to clear out
    // installers that have done their work.
    update_folder_ = c.download_folder;
    updates_ = std::make_shared<update_check::UpdateChecker>(std::move(c));
  } catch (const std::exception& error) {
    get_logger().exception("Updates are off for this run: %s", error.what());
  }
}

Application::~Application() {
  // The engine's worker may still be inside a network call: it keeps its own client and source
  // alive and is not waited for.
  engine_.reset();
}

void Application::attach(ApplicationWindow* window) {
  // The window is not owned, and null detaches it. Code that can run without a window tests this
  // pointer first.
  window_ = window;
  if (window_ == nullptr) return;
  window_->show_view(paired());
  // Comes after show_view(), so the pairing view that is already up gets the reason why the stored
  // token could not be read.
  if (token_problem_) window_->show_pairing(view::unreadable_token(*token_problem_));
}

void Application::set_notify(Notify notify) {
  notify_ = std::move(notify);
}

void Application::start() {
  auto& log = get_logger();
  log.info("%s v%s starting (API %s)", APP_NAME, VERSION, config::api_base());
  if (const auto& crash = services_.last_run_crash) {
    log.warning("The last run ended in a crash (%s); its dump: %s", crash->fatal_line,
                crash->dump_path.empty() ? std::string("none") : crash->dump_path);
  }
  // Without a token the engine stays idle here; pair_done() starts it after a successful pairing.
  if (paired()) {
    log.info("Existing paired device found (%s) \xE2\x80\x94 skipping pairing",
             storage::describe(token_->get()));
    engine_->start();
  }
  // An installer an earlier run downloaded is checked against the feed soon, and installed when
  // no flight is active; otherwise the first check waits two minutes.
  bool pending = false;
  if (updates_) {
    const auto running = update_feed::parse_version(VERSION);
    pending = running && update_check::remove_installed_installers(update_folder_, *running);
  }
  if (pending) {
    // This early pass is the only one that asks for installing when idle. It takes the place of
    // the first check and then joins the regular interval.
    loop_->post_after(static_cast<int>(PENDING_UPDATE_DELAY.count()), [this] {
      if (update_checks_allowed(false)) run_update_check(true);
      schedule_update_check(update_check::CHECK_INTERVAL);
    });
  } else {
    schedule_update_check(update_check::FIRST_CHECK_DELAY);
  }
}

bool Application::update_checks_off_by_policy() const {
  // Without an update service there is no policy to ask, so checks do not count as turned off.
  return services_.updates && services_.updates->checks_turned_off_by_policy();
}

bool Application::update_checks_allowed(bool asked) const {
  if (!updates_ || quitting_) return false;
  // The policy outranks a check the user asked for, whereas the user's own setting only stops the
  // automatic ones. The log line is written only when asked, or it would come back with every
  // interval.
  if (update_checks_off_by_policy()) {
    if (asked) get_logger().info("Update checks are turned off by the administrator's policy");
    return false;
  }
  return asked || update_check::checking_enabled(config::load_settings(), false);
}

void Application::schedule_update_check(std::chrono::milliseconds delay) {
  if (!updates_) return;
  loop_->post_after(static_cast<int>(delay.count()), [this] {
    if (update_checks_allowed(false)) run_update_check(false);
    // Set up again whether or not a check ran, so switching checks on in the settings takes effect
    // at the next interval without a restart.
    schedule_update_check(update_check::CHECK_INTERVAL);
  });
}

void Application::check_for_updates() {
  if (!update_checks_allowed(true)) return;
  get_logger().info("Checking for updates, as asked");
  run_update_check(false);
}

void Application::run_update_check(bool install_when_idle) {
  if (update_running_ || quitting_) return;
  // Cleared only in update_check_done(). The worker catches everything so that its post to the
  // loop is reached even after a failure; otherwise no further check could start in this run.
  update_running_ = true;
  // The worker keeps the checker alive by itself; its answer comes back on the loop.
  const bool installs = services_.updates && services_.updates->installs();
  // The worker uses its own copies, including the installs flag read beforehand; this object is
  // only passed on to the task that runs on the loop.
  std::thread([checker = updates_, loop = loop_, install_when_idle, installs, this] {
    platform::set_current_thread_name("skyloom-updates");
    try {
      const auto outcome = checker->check();
      // The download happens before the result is posted, so the status read on the loop can
      // already be "ready". Where updates cannot be installed, the offer is not downloaded.
      if (installs && outcome.result == update_check::CheckResult::offer && outcome.feed) {
        checker->download(*outcome.feed);
      }
    } catch (...) {
      get_logger().exception("Update check failed: %s", platform::describe_current_exception());
    }
    loop->post([this, install_when_idle] { update_check_done(install_when_idle); });
  }).detach();
}

void Application::update_check_done(bool install_when_idle) {
  update_running_ = false;
  const update_check::Status status = updates_->status();
  // Remembers the version already announced: a later check that finds 1.3.0 ready again stays
  // quiet, while 1.4.0 is announced.
  if (status.result == update_check::CheckResult::ready && status.feed &&
      ready_notified_ != status.feed->version) {
    ready_notified_ = status.feed->version;
    tray_menu::Notification note{std::string(update_check::READY_TITLE),
                                 update_check::ready_text(status.feed->version)};
    get_logger().info("Update notification: %s", note.text);
    if (notify_) notify_(note);
  }
  show_update_state();
  // At the start only when nothing flies: otherwise the update waits for the pilot's choice.
  if (install_when_idle && status.result == update_check::CheckResult::ready &&
      !flying(engine_->snapshot())) {
    install_update();
  }
}

void Application::show_update_state() {
  if (window_ == nullptr || !updates_) return;
  window_->show_update(update_check::window_line(updates_->status(), install_waiting_));
}

void Application::restart_to_update() {
  if (!updates_ || updates_->status().result != update_check::CheckResult::ready) {
    get_logger().info("Restart to update: no update is ready (%s)",
                      updates_ ? update_check::describe(updates_->status()) : "updates are off");
    show_update_state();
    return;
  }
  if (flying(engine_->snapshot())) {
    get_logger().info("Restart to update: waits until the flight is over and the simulator closed");
    // notify_landing() picks this up with the first snapshot that shows neither a simulator nor a
    // flight.
    install_waiting_ = true;
    show_update_state();
    return;
  }
  install_update();
}

bool Application::flying(const Snapshot& snapshot) {
  // Either one is enough: a connected simulator without an active flight holds an update back, and
  // so does an active flight while the simulator is closed.
  return snapshot.sim_connected || snapshot.flight.has_value();
}

bool Application::install_update() {
  // Cleared before anything can fail; left set, the next idle snapshot would start the same
  // installation again.
  install_waiting_ = false;
  auto& log = get_logger();
  // Checked again right before it runs: the file in the data folder could have been changed.
  const auto installer = updates_->verified_installer();
  if (!installer) {
    show_update_state();
    return false;
  }
  if (!services_.updates) return false;
  const auto version = updates_->status().feed->version;
  log.info("Installing update %s: %s", update_feed::version_text(version), installer->string());
  // The journal goes to the disk before the installer may end this process.
  engine_->stop();
  // A returned text means the installer did not start. The engine stopped above then resumes, but
  // only when paired, since without a token it was not running.
  if (const auto problem = services_.updates->start_installer(*installer)) {
    log.error("The update's installer could not be started: %s", *problem);
    if (paired()) engine_->start();
    show_update_state();
    return false;
  }
  // quit() stops the engine once more, so stop() has to bear being called on an engine that is
  // already stopped.
  quit();
  return true;
}

bool Application::paired() const {
  const auto token = token_->get();
  // An empty token counts as not paired.
  return token && !token->empty();
}

std::optional<std::string> Application::token() const {
  return token_->get();
}

void Application::pair(std::string_view typed_code) {
  // One attempt at a time: Return in the entry must not start a second one while "PAIRING…"
  // is showing.
  if (pairing_running_) return;
  const std::string code = view::pairing_code(typed_code);
  // A code that fails this check goes no further: the window shows the reason and no request is
  // made.
  if (const auto error = view::check_code(code)) {
    if (window_ != nullptr) window_->show_pairing(*error);
    return;
  }
  if (window_ != nullptr) window_->show_pairing(view::pairing_started());
  // Stays set until pair_done() runs, so run_pairing() has to report an outcome in every case, a
  // passed deadline included.
  pairing_running_ = true;

  // The worker keeps the client alive by itself, so an attempt still running at exit is safe.
  const auto spawn = [api = api_](std::function<void()> work) {
    std::thread([api, work = std::move(work)] {
      platform::set_current_thread_name("skyloom-pairing");
      work();
    }).detach();
  };
  const auto schedule = [loop = loop_](int delay_ms, std::function<void()> fn) {
    loop->post_after(delay_ms, std::move(fn));
  };
  run_pairing(
      *api_, code, [this](const PairingOutcome& outcome) { pair_done(outcome); }, spawn, schedule,
      pairing::save_token_to(stores_), PAIRING_DEADLINE_MS);
}

void Application::pair_done(const PairingOutcome& outcome) {
  pairing_running_ = false;
  const view::PairingView shown = view::pairing_finished(outcome);
  // Changes only the running program's copy; writing it to the store is the job of the function
  // given to run_pairing(). It has to come before the engine starts, which reads the token from
  // this cell.
  if (shown.paired) token_->set(outcome.token);
  if (window_ != nullptr) window_->show_pairing(shown);
  if (!shown.paired) return;
  if (window_ != nullptr) window_->show_view(true);
  engine_->start();
}

void Application::unpair() {
  // Unpairing needs the user's confirmation, so without a window to ask in nothing happens.
  if (window_ == nullptr || !window_->confirm_unpair()) return;
  window_->show_unpair_failure(std::nullopt);
  // The engine stops before the token is removed, and the failure branch below starts it again.
  engine_->stop();
  try {
    storage::clear_token(stores_);
  } catch (const std::exception& error) {
    // The token is still stored: stay paired rather than show a pairing view that the next start
    // would contradict, and say so where the user looks.
    get_logger().exception("Could not remove the stored device token: %s", error.what());
    window_->show_unpair_failure(view::unpair_failed_text(error.what()));
    engine_->start();
    return;
  }
  // Cleared only after the stored token is gone, so memory and store still agree when the removal
  // fails.
  token_->set(std::nullopt);
  window_->show_view(false);
}

void Application::set_window_shown(bool shown) {
  pump_->set_shown(shown);
}

void Application::resumed_from_sleep() {
  engine_->resumed_from_sleep();
}

void Application::open_web_page(const std::string& address) const {
  // The shell opens programs and files as readily as pages, so an address that comes from the
  // configuration must start as a web address.
  if (!is_web_address(address)) {
    get_logger().warning("Not opening %s: not a web address", address);
    return;
  }
  services_.host->open_with_shell(address);
}

void Application::open_log_folder() {
  try {
    // Inside the try because finding the folder can fail as well. Both kinds of failure end as a
    // warning in the log.
    const std::filesystem::path folder = config::log_dir();
    if (const auto failure = services_.host->show_folder(folder)) {
      get_logger().warning("Could not open the log folder: %s", *failure);
    }
  } catch (const std::exception& error) {
    get_logger().warning("Could not open the log folder: %s", error.what());
  }
}

void Application::open_website() {
  open_web_page(view::website_url(config::api_base()));
}

void Application::open_service() {
  open_web_page(config::api_base());
}

std::string Application::diagnostics_text() const {
  diagnostics::Sources sources = diagnostics::Sources::live(stores_, *services_.run_key);
  sources.last_crash = [this] { return services_.last_run_crash; };
  if (updates_) {
    sources.updates = [checker = updates_] { return update_check::describe(checker->status()); };
  }
  return diagnostics::report_text_or_error([&] {
    return diagnostics::collect_report(engine_->snapshot(), token_->get(), *sim_,
                                       api_->device_name(), api_->last_request(), sources);
  });
}

void Application::notify_landing(const Snapshot& snapshot) {
  // Each observed snapshot is a chance to run the update that restart_to_update() put off.
  // install_update() clears the flag, so it is tried once per request.
  if (install_waiting_ && !quitting_ && !flying(snapshot)) install_update();
  const auto note = landing_.observe(snapshot);
  // Logged only when the notifier reports that it took the notification.
  if (!note || !notify_ || !notify_(*note)) return;
  get_logger().info("Landing notification: %s", note->title);
}

void Application::quit() {
  // Runs on the tray's thread (its "Exit") or on the interface thread (a close request, the end
  // of the session): touches no window. Only the first request does the work.
  if (quitting_.exchange(true)) return;
  get_logger().info("Exit requested");
  // The engine is stopped before the loop is asked to end.
  engine_->stop();
  loop_->request_quit();
}

void Application::set_session_end(std::function<void()> finish) {
  session_end_ = std::move(finish);
}

void Application::end_session(const std::function<void()>& close_host) {
  // Separate from quitting_: after an earlier "Exit", quit() below does nothing, but the host is
  // still closed and the finishing step still runs, once.
  if (session_ended_) return;
  session_ended_ = true;
  get_logger().info("Windows session ending");
  // The engine stops first, because Windows may end the process soon after the session's end has
  // been answered.
  quit();
  if (close_host) close_host();
  if (session_end_) session_end_();
}

}  // namespace corvane_skyloom
