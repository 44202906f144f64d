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
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/simconnect_source.h"

namespace corvane_skyloom {

bool is_web_address(std::string_view address) {
  std::string lowered(address.substr(0, 8));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.starts_with("https://") || lowered.starts_with("http://");
}

std::optional<std::string> Application::TokenCell::get() const {
  std::lock_guard guard(lock);
  return value;
}

void Application::TokenCell::set(std::optional<std::string> token) {
  // The log masks this very token first, wherever it turns up.
  logging_setup::set_own_token(token);
  std::lock_guard guard(lock);
  value = std::move(token);
}

Application::Application(platform::Services& services, std::shared_ptr<TaskLoop> loop,
                         std::shared_ptr<TelemetryJournal> journal)
    : services_(services), stores_(storage::stores_in(services)), loop_(std::move(loop)) {
  // A token that cannot be read never stops the program: the pairing view says why.
  storage::StoredToken stored = storage::read_stored_token(stores_);
  token_->set(std::move(stored.token));
  token_problem_ = std::move(stored.problem);
  api_ = std::make_shared<SkyloomApi>(
      view::device_name(config::text_setting("device_name"), services_.host->computer_name()), "",
      services_.transport);
  sim_ = std::make_shared<sim::SimConnectSource>(services_.simconnect);
  // The pump starts its grid now: the first pass 200 ms from here.
  SnapshotPump::Callbacks pump;
  pump.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  pump.schedule = [loop = loop_](int delay_ms, std::function<void()> pass) {
    loop->post_after(delay_ms, std::move(pass));
  };
  pump.wake = [loop = loop_](std::function<void()> arm) { loop->post(std::move(arm)); };
  pump.observe = [this](const Snapshot& snap) { notify_landing(snap); };
  pump.observed_alike = &tray_menu::LandingNotifier::alike;
  pump.draw = [this](const Snapshot& snap) {
    if (window_ != nullptr) window_->draw(snap);
  };
  pump.failed = [](const char* what) {
    get_logger().exception("Could not draw the engine's state: %s", what);
  };
  pump_ = std::make_shared<SnapshotPump>(std::move(pump));
  engine_ = std::make_unique<SkyloomEngine>(
      api_, sim_, [token = token_] { return token->get(); },
      [pump = pump_](const Snapshot& snap) { pump->push(snap); }, services_.sleep);
  engine_->use_journal(std::move(journal));
}

Application::~Application() {
  // The engine's worker may still be inside a network call: it keeps its own client and source
  // alive and is not waited for.
  engine_.reset();
}

void Application::attach(ApplicationWindow* window) {
  window_ = window;
  if (window_ == nullptr) return;
  window_->show_view(paired());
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
  if (paired()) {
    log.info("Existing paired device found (%s) \xE2\x80\x94 skipping pairing",
             storage::describe(token_->get()));
    engine_->start();
  }
}

bool Application::paired() const {
  const auto token = token_->get();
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
  if (const auto error = view::check_code(code)) {
    if (window_ != nullptr) window_->show_pairing(*error);
    return;
  }
  if (window_ != nullptr) window_->show_pairing(view::pairing_started());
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
  if (shown.paired) token_->set(outcome.token);
  if (window_ != nullptr) window_->show_pairing(shown);
  if (!shown.paired) return;
  if (window_ != nullptr) window_->show_view(true);
  engine_->start();
}

void Application::unpair() {
  if (window_ == nullptr || !window_->confirm_unpair()) return;
  window_->show_unpair_failure(std::nullopt);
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
  if (!is_web_address(address)) {
    get_logger().warning("Not opening %s: not a web address", address);
    return;
  }
  services_.host->open_with_shell(address);
}

void Application::open_log_folder() {
  try {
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
  return diagnostics::report_text_or_error([&] {
    return diagnostics::collect_report(engine_->snapshot(), token_->get(), *sim_,
                                       api_->device_name(), api_->last_request(), sources);
  });
}

void Application::notify_landing(const Snapshot& snapshot) {
  const auto note = landing_.observe(snapshot);
  if (!note || !notify_ || !notify_(*note)) return;
  get_logger().info("Landing notification: %s", note->title);
}

void Application::quit() {
  // Runs on the tray's thread (its "Exit") or on the interface thread (a close request, the end
  // of the session): touches no window. Only the first request does the work.
  if (quitting_.exchange(true)) return;
  get_logger().info("Exit requested");
  engine_->stop();
  loop_->request_quit();
}

void Application::set_session_end(std::function<void()> finish) {
  session_end_ = std::move(finish);
}

void Application::end_session(const std::function<void()>& close_host) {
  if (session_ended_) return;
  session_ended_ = true;
  get_logger().info("Windows session ending");
  quit();
  if (close_host) close_host();
  if (session_end_) session_end_();
}

}  // namespace corvane_skyloom
