#include "corvane_skyloom/ui/skyloom_app.h"

#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/diagnostics.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/storage.h"
#include "corvane_skyloom/touchdown_chart.h"
#include "corvane_skyloom/ui/diagnostics_window.h"
#include "corvane_skyloom/ui/settings_window.h"

namespace corvane_skyloom {

namespace {

using layout::Box;
using layout::Margins;
using platform::win32::narrow;
using platform::win32::widen;

constexpr wchar_t MAIN_CLASS[] = L"CorvaneSkyloomWindow";
constexpr int CODE_MAX_CHARS = 64;
// Every button of the footer and the status view's action row.
constexpr Margins SMALL_BUTTON{10, 10, 3, 3};

std::optional<std::string> read_host_name() {
  wchar_t buffer[256];
  DWORD size = static_cast<DWORD>(std::size(buffer));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return std::nullopt;
  return narrow(std::wstring_view(buffer, size));
}

// Only web addresses are handed to the shell: a service address from the settings file or the
// environment must never make it start a program.
bool is_web_address(std::string_view url) {
  std::string lowered(url.substr(0, 8));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.starts_with("https://") || lowered.starts_with("http://");
}

// Opens a web page in the user's browser from any thread. Only web addresses are opened.
void open_web_page(const std::string& url) {
  if (!is_web_address(url)) {
    get_logger().warning("Not opening %s: not a web address", url);
    return;
  }
  // The shell may hand the address over through COM; this thread may have no apartment yet.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
}

// Whether the environment turns the tray icon off.
bool tray_turned_off() {
  const auto value = platform::env_var(SkyloomApp::NO_TRAY_ENV);
  return value && !value->empty() && *value != "0";
}

}  // namespace

// ---- shared state -------------------------------------------------------------------------

std::optional<std::string> SkyloomApp::TokenCell::get() const {
  std::lock_guard guard(lock);
  return value;
}

void SkyloomApp::TokenCell::set(std::optional<std::string> token) {
  // The log masks this very token first, wherever it turns up.
  logging_setup::set_own_token(token);
  std::lock_guard guard(lock);
  value = std::move(token);
}

// ---- construction -------------------------------------------------------------------------

SkyloomApp::SkyloomApp() {
  auto& log = get_logger();
  loop_ = ui::UiLoop::create();
  ui::set_current_loop(loop_);

  // 1. The main window, not yet shown: run() shows it unless the start asked for it hidden. Its
  // title bar's close button hides it (WM_SYSCOMMAND SC_CLOSE, handled below).
  FormStyle style;
  style.width = WIDTH;
  style.height = HEIGHT;
  style.min_width = MIN_WIDTH;
  style.min_height = MIN_HEIGHT;
  style.taskbar_button = false;
  style.escape_closes = false;
  create_form(MAIN_CLASS, APP_NAME, style);

  // 2. to 7. The pump starts its grid now: the first pass 200 ms from here.
  // A token that cannot be read never stops the program: the pairing view says why.
  const storage::StoredToken stored = storage::read_stored_token();
  token_->set(stored.token);
  api_ = std::make_shared<SkyloomApi>(
      view::device_name(config::text_setting("device_name"), read_host_name()));
  sim_ = std::make_shared<sim::SimConnectSource>();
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
  pump.draw = [this](const Snapshot& snap) { render(snap); };
  pump.failed = [](const char* what) {
    get_logger().exception("Could not draw the engine's state: %s", what);
  };
  pump_ = std::make_shared<SnapshotPump>(std::move(pump));
  engine_ = std::make_unique<SkyloomEngine>(
      api_, sim_, [token = token_] { return token->get(); },
      [pump = pump_](const Snapshot& snap) { pump->push(snap); });

  // 8.
  build();
  if (stored.problem) apply_pairing(view::unreadable_token(*stored.problem));

  // 11. and 12.
  log.info("%s v%s starting (API %s)", APP_NAME, VERSION, config::api_base());
  if (is_paired()) {
    log.info("Existing paired device found (%s) \xE2\x80\x94 skipping pairing",
             storage::describe(token_->get()));
    engine_->start();
  }

  // 13. The tray icon comes once the window shows (run) or is first withdrawn (hide_to_tray):
  // creating it takes as long as building the whole window, and a launch should show the window
  // first.
}

SkyloomApp::~SkyloomApp() {
  close_tray();
  // The window and its controls go first, while the fonts they draw with still exist.
  destroy();
  loop_->close();
  ui::set_current_loop(nullptr);
  // The engine's worker may still be inside a network call: it keeps its own client and source
  // alive and is not waited for.
  engine_.reset();
}

bool SkyloomApp::is_paired() const {
  const auto token = token_->get();
  return token && !token->empty();
}

void SkyloomApp::start_tray() {
  if (tray_started_) return;
  tray_started_ = true;
  // The icon's thread may run a menu action as soon as the icon exists: every action waits until
  // `tray_` holds the icon (or the tray has been given up).
  std::promise<void> published;
  tray_published_ = published.get_future().share();
  const auto gated = [gate = tray_published_](std::function<void()> action) {
    return [gate, action = std::move(action)] {
      gate.wait();
      action();
    };
  };
  tray_menu::Actions actions;
  actions.post = [loop = loop_](std::function<void()> task) { loop->post(std::move(task)); };
  actions.show_window = gated([this] { show_window(); });
  actions.open_diagnostics = gated([this] { open_diagnostics(); });
  actions.open_settings = gated([this] { open_settings(); });
  actions.open_corvane = gated([] { open_web_page(config::api_base()); });
  actions.quit = gated([this] { quit(); });
  try {
    if (tray_turned_off()) {
      throw platform::TrayUnavailable(std::string("turned off by ") + std::string(NO_TRAY_ENV));
    }
    platform::TrayIconOptions options = tray_menu::icon_options(actions);
    // A close request to the icon's own window (another program, an installer, the end of the
    // session) ends the program as Exit does.
    options.on_close_request = [loop = loop_, this] { loop->post([this] { quit(); }); };
    tray_ = platform::create_tray_icon(std::move(options));
    published.set_value();
    return;
  } catch (const platform::TrayUnavailable& error) {
    published.set_value();
    get_logger().info("Tray unavailable (%s); window-only mode", error.what());
  } catch (...) {
    published.set_value();
    throw;
  }
  // Window-only mode for the whole run: hiding minimises the window, and the window's system menu
  // offers Exit, since there is no tray menu to offer it.
  if (const HMENU menu = GetSystemMenu(hwnd(), FALSE)) {
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, EXIT_COMMAND, L"Exit");
  }
}

void SkyloomApp::close_tray() {
  if (!tray_) return;
  // The icon's thread ends first: a menu action still running there (quit) uses the engine and
  // the loop. The pointer is cleared only once that thread is gone, since quit() reads it there.
  tray_->stop();
  tray_.get_deleter()(tray_.get());
  static_cast<void>(tray_.release());
}

// ---- layout -------------------------------------------------------------------------------------

void SkyloomApp::build() {
  Box& header = root().add(Box::column());
  header.margin = {22, 22, 20, 8};
  header.stretch = true;
  add_label(header, APP_NAME, view::TITLE_FONT, view::TEXT, view::BG);
  add_label(header, view::TAGLINE, view::TAGLINE_FONT, view::MUTED, view::BG, 560).box->margin.top =
      4;

  body_ = &root().add(Box::column());
  body_->margin = {22, 22, 8, 8};
  body_->stretch = true;
  body_->grow = true;
  pair_frame_ = &build_pairing(*body_);
  main_frame_ = &build_main(*body_);
  show_correct_view();

  // Both buttons from the right end: "Open Corvane" at the very end, "Diagnostics" left of it.
  // The keyboard reaches them in reading order, left to right.
  Box& footer = root().add(Box::row());
  footer.margin = {22, 22, 0, 14};
  footer.stretch = true;
  add_label(footer, view::footer_text(), view::FOOTER_FONT, view::MUTED, view::BG);
  add_button(footer, "Open Corvane", view::DEFAULT_FONT, view::TEXT, view::PANEL, SMALL_BUTTON,
             [this] { open_website(); })
      .box->side = Box::Side::End;
  Box& diagnostics = *add_button(footer, "Diagnostics", view::DEFAULT_FONT, view::TEXT, view::PANEL,
                                 SMALL_BUTTON, [this] { open_diagnostics(); })
                          .box;
  diagnostics.side = Box::Side::End;
  diagnostics.margin = {8, 8, 0, 0};
  relayout();
}

Box& SkyloomApp::build_pairing(Box& parent) {
  Box& frame = parent.add(Box::column());
  frame.stretch = true;
  frame.grow = true;

  Box& step1 = add_card(frame, "Step 1");
  add_label(step1, "Open Corvane and generate a pairing code.", view::BODY_FONT, view::TEXT,
            view::PANEL);
  add_button(step1, "Open Corvane Skyloom page", view::DEFAULT_FONT, view::ON_ACCENT, view::ACCENT,
             {12, 12, 4, 4}, [this] { open_website(); })
      .box->margin.top = 8;

  Box& step2 = add_card(frame, "Step 2");
  add_label(step2, "Enter your pairing code:", view::BODY_FONT, view::TEXT, view::PANEL);
  code_entry_ =
      &add_entry(step2, ES_CENTER | ES_AUTOHSCROLL, view::CODE_FONT, 12, [this] { pair(); });
  code_entry_->frame->margin = {0, 0, 8, 8};
  code_entry_->frame->padding = {4, 4, 6, 6};
  SendMessageW(code_entry_->hwnd, EM_LIMITTEXT, CODE_MAX_CHARS, 0);

  Box& step3 = add_card(frame, "Step 3");
  Box& row = step3.add(Box::row());
  pair_button_ = &add_button(row, view::PAIR_BUTTON_TEXT, view::PAIR_BUTTON_FONT, view::ON_ACCENT,
                             view::ACCENT, {18, 18, 7, 7}, [this] { pair(); });
  retry_button_ = &add_button(row, view::RETRY_TEXT, view::DEFAULT_FONT, view::TEXT, view::PANEL,
                              {14, 14, 7, 7}, [this] { pair(); });
  retry_button_->box->margin = {8, 8, 0, 0};
  retry_button_->box->visible = false;
  pair_status_ = &add_label(step3, "", view::STATUS_FONT, view::MUTED, view::PANEL, 480);
  pair_status_->box->margin.top = 8;

  add_label(frame,
            "Skyloom never asks for your password or any server key. The pairing code is "
            "single-use and expires shortly.",
            view::NOTE_FONT, view::MUTED, view::BG, 540)
      .box->margin.top = 6;
  frame.visible = false;
  return frame;
}

Box& SkyloomApp::build_main(Box& parent) {
  Box& frame = parent.add(Box::column());
  frame.stretch = true;
  frame.grow = true;
  const auto label = [this](Box& where, StatusField field, std::string_view text, view::Font font,
                            view::Ink fg, int wrap = 0) -> Control& {
    Control& control = add_label(where, text, font, fg, view::PANEL, wrap);
    status_labels_[field] = &control;
    return control;
  };

  Box& status = add_card(frame, "Skyloom status");
  Box& state_row = status.add(Box::row());
  state_row.stretch = true;
  // The state dot: a circle from (2, 2) to (12, 12) of a 14 by 14 area.
  dot_ = &add_canvas(state_row, 14, 14, view::PANEL, [this](HDC dc, const RECT& area) {
    const int inset = layout::scale(2, dpi());
    const int size = layout::scale(10, dpi());
    ui::Selected brush(dc, theme().brush(dot_color_));
    ui::Selected pen(dc, GetStockObject(NULL_PEN));
    Ellipse(dc, area.left + inset, area.top + inset, area.left + inset + size + 1,
            area.top + inset + size + 1);
  });
  dot_->box->margin = {0, 0, 2, 2};
  label(state_row, StatusField::State, state_text(State::WAITING_FOR_MSFS), view::STATE_FONT,
        view::TEXT)
      .box->margin = {8, 8, 0, 0};
  label(status, StatusField::Message, "", view::STATUS_FONT, view::MUTED, 520).box->margin.top = 6;

  Box& simulator = add_card(frame, "Microsoft Flight Simulator");
  label(simulator, StatusField::Simulator, "DISCONNECTED", view::SIM_FONT, view::MUTED);
  label(simulator, StatusField::Service, "Corvane API: connected", view::CAPTION_FONT, view::MUTED)
      .box->margin.top = 4;

  Box& flight = add_card(frame, "Current flight");
  const std::pair<StatusField, const char*> rows[] = {{StatusField::FlightId, "Flight ID"},
                                                      {StatusField::FlightRoute, "Route"},
                                                      {StatusField::FlightAircraft, "Aircraft"},
                                                      {StatusField::FlightStatus, "Status"}};
  for (const auto& [field, caption] : rows) {
    Box& row = flight.add(Box::row());
    row.stretch = true;
    row.margin = {0, 0, 1, 1};
    add_label(row, caption, view::CAPTION_FONT, view::MUTED, view::PANEL).chars = 11;
    label(row, field, view::NO_VALUE, view::VALUE_FONT, view::TEXT);
  }
  no_flight_ =
      &label(flight, StatusField::NoFlight, view::NO_FLIGHT, view::STATUS_FONT, view::MUTED);
  no_flight_->box->margin.top = 6;

  Box& telemetry = add_card(frame, "Live telemetry");
  label(telemetry, StatusField::Telemetry, view::WAITING_FOR_DATA, view::TELEMETRY_FONT,
        view::TEXT);
  label(telemetry, StatusField::Counter, "", view::CAPTION_FONT, view::MUTED).box->margin.top = 6;

  Box& actions = frame.add(Box::row());
  actions.stretch = true;
  actions.margin.top = 8;
  add_button(actions, "Minimise to tray", view::DEFAULT_FONT, view::TEXT, view::PANEL, SMALL_BUTTON,
             [this] { hide_to_tray(); });
  add_button(actions, "Diagnostics", view::DEFAULT_FONT, view::TEXT, view::PANEL, SMALL_BUTTON,
             [this] { open_diagnostics(); })
      .box->margin = {8, 8, 0, 0};
  add_button(actions, "Unpair this device", view::DEFAULT_FONT, view::ERROR_TEXT, view::PANEL,
             SMALL_BUTTON, [this] { unpair(); })
      .box->margin = {8, 8, 0, 0};
  unpair_error_ = &add_label(frame, "", view::STATUS_FONT, view::ERROR_TEXT, view::BG, 540);
  unpair_error_->box->margin.top = 6;
  unpair_error_->box->visible = false;

  // The completion card: its text, and room below it for more of the landing.
  complete_card_ = &add_panel(frame, view::COMPLETE_BG, view::COMPLETE_LINE);
  complete_card_->stretch = true;
  complete_card_->margin = {0, 0, 7, 7};
  complete_card_->visible = false;
  Control& completion =
      add_label(*complete_card_, "", view::COMPLETE_FONT, view::SUCCESS_TEXT, view::COMPLETE_BG);
  completion.box->margin = {14, 14, 12, 12};
  status_labels_[StatusField::Completion] = &completion;
  // Under the texts: the touchdown, drawn; shown only while there is a trace to draw.
  touchdown_chart_ = &add_canvas(
      *complete_card_, touchdown_chart::BOX_96.width, touchdown_chart::BOX_96.height,
      view::COMPLETE_BG, [this](HDC dc, const RECT& area) { draw_touchdown_chart(dc, area); });
  touchdown_chart_->box->margin = {14, 14, 0, 12};
  touchdown_chart_->box->visible = false;

  frame.visible = false;
  return frame;
}

void SkyloomApp::show_correct_view() {
  const bool paired = is_paired();
  set_visible(*main_frame_, paired);
  set_visible(*pair_frame_, !paired);
  update_layout();
  if (!paired) {
    focus(*code_entry_);
  } else if (GetFocus() == nullptr || !IsWindowVisible(GetFocus())) {
    SetFocus(hwnd());
  }
}

const ui::FormWindow::Control* SkyloomApp::first_focus() const {
  return is_paired() ? FormWindow::first_focus() : code_entry_;
}

void SkyloomApp::fit_client(RECT& client) {
  // A view taller than the window (the completion card below the action row) makes the window
  // taller, as far as the screen allows, instead of cutting off the footer. It never shrinks
  // here: the user's own size is kept.
  if (IsIconic(hwnd()) || IsZoomed(hwnd())) return;
  const int needed = layout::natural_size(root(), client.right, dpi()).height;
  if (needed <= static_cast<int>(client.bottom)) return;
  RECT window{};
  GetWindowRect(hwnd(), &window);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!GetMonitorInfoW(MonitorFromWindow(hwnd(), MONITOR_DEFAULTTONEAREST), &monitor)) return;
  const int room = static_cast<int>(monitor.rcWork.bottom - window.bottom);
  const int extra = std::min(needed - static_cast<int>(client.bottom), std::max(room, 0));
  if (extra <= 0) return;
  SetWindowPos(hwnd(), nullptr, 0, 0, window.right - window.left,
               window.bottom - window.top + extra, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  GetClientRect(hwnd(), &client);
}

// ---- operations ---------------------------------------------------------------------------------

void SkyloomApp::run() {
  // Shown now unless the start has already hidden (minimised) or shown it.
  if (!shown_once_) {
    show_window();
    UpdateWindow(hwnd());  // painted before the tray icon takes its time
  }
  start_tray();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (FormWindow::route_keyboard(message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  loop_->close();
}

void SkyloomApp::post(std::function<void()> task) {
  loop_->post(std::move(task));
}

void SkyloomApp::set_session_end(std::function<void()> finish) {
  session_end_ = std::move(finish);
}

void SkyloomApp::show_window() {
  shown_once_ = true;
  if (IsIconic(hwnd())) {
    ShowWindow(hwnd(), SW_RESTORE);
  } else {
    ShowWindow(hwnd(), SW_SHOW);
  }
  SetWindowPos(hwnd(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  // The focus may be refused (another program holds the foreground): the window stays shown.
  // Activation gives the focus back to the control that had it.
  SetForegroundWindow(hwnd());
  if (GetFocus() == nullptr) SetFocus(hwnd());
  // What the engine published while the window was away is drawn now.
  pump_->set_shown(true);
}

void SkyloomApp::hide_to_tray() {
  pump_->set_shown(false);
  // Whether there is a tray to withdraw to decides how the window goes.
  start_tray();
  if (tray_) {
    // Withdrawn: off the screen and the taskbar. Before the loop first runs (a "--tray" start)
    // this also keeps run() from showing it.
    ShowWindow(hwnd(), SW_HIDE);
    shown_once_ = true;
    get_logger().info("Minimised to tray; telemetry continues");
    return;
  }
  // Before the loop first runs (a "--tray" start) the window goes straight to the taskbar.
  ShowWindow(hwnd(), shown_once_ ? SW_MINIMIZE : SW_SHOWMINNOACTIVE);
  shown_once_ = true;
  get_logger().info("Tray unavailable \xE2\x80\x94 minimised window; telemetry continues");
}

void SkyloomApp::quit() {
  // Runs on the tray's thread (its "Exit") or on the interface thread (a close request, the end
  // of the session): touches no window. Only the first request does the work.
  if (quitting_.exchange(true)) return;
  get_logger().info("Exit requested");
  engine_->stop();
  if (tray_) {
    // From inside the icon's own action: its loop ends once this returns.
    try {
      tray_->stop();
    } catch (...) {
      // The interface loop must end all the same.
    }
  }
  loop_->request_quit();
}

void SkyloomApp::end_session() {
  // Windows may end the process at any moment after this returns: the whole exit sequence runs
  // here, the engine stopped, the icon gone and the last log line written.
  if (session_ended_) return;
  session_ended_ = true;
  get_logger().info("Windows session ending");
  quit();
  close_tray();
  if (session_end_) session_end_();
}

void SkyloomApp::open_website() {
  open_web_page(view::website_url(config::api_base()));
}

void SkyloomApp::open_diagnostics() {
  // The window lives no longer than the main window that owns it, so it may read this object.
  const auto report_text = [this] {
    return diagnostics::report_text_or_error([this] {
      return diagnostics::collect_report(engine_->snapshot(), token_->get(), *sim_,
                                         api_->device_name(), api_->last_request());
    });
  };
  try {
    ui::DiagnosticsWindow::open_new(hwnd(), report_text);
  } catch (const std::exception& error) {
    get_logger().exception("Could not open the diagnostics window: %s", error.what());
  }
}

void SkyloomApp::open_settings() {
  try {
    ui::SettingsWindow::open_new(hwnd(), token_->get());
  } catch (const std::exception& error) {
    get_logger().exception("Could not open the settings window: %s", error.what());
  }
}

// ---- pairing ------------------------------------------------------------------------------------

void SkyloomApp::apply_pairing(const view::PairingView& shown) {
  set_text(*pair_button_, shown.button_text);
  EnableWindow(pair_button_->hwnd, shown.button_enabled);
  set_visible(*retry_button_->box, shown.retry_visible);
  set_text(*pair_status_, shown.status_text);
  set_color(*pair_status_, shown.status_color);
  if (shown.clear_code) set_text(*code_entry_, "");
  update_layout();
}

void SkyloomApp::pair() {
  // One attempt at a time: Return in the entry must not start a second one while "PAIRING…"
  // is showing.
  if (pairing_running_) return;
  const std::string code = view::pairing_code(text_of(*code_entry_));
  set_visible(*retry_button_->box, false);
  if (const auto error = view::check_code(code)) {
    apply_pairing(*error);
    return;
  }
  apply_pairing(view::pairing_started());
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
      pairing::default_save_token(), PAIRING_DEADLINE_MS);
}

void SkyloomApp::pair_done(const PairingOutcome& outcome) {
  pairing_running_ = false;
  const view::PairingView shown = view::pairing_finished(outcome);
  if (shown.paired) token_->set(outcome.token);
  apply_pairing(shown);
  if (shown.paired) {
    show_correct_view();
    engine_->start();
  }
}

void SkyloomApp::unpair() {
  const int answer = MessageBoxW(hwnd(), widen(view::UNPAIR_QUESTION).c_str(),
                                 widen(APP_NAME).c_str(), MB_YESNO | MB_ICONQUESTION);
  if (answer != IDYES) return;
  set_visible(*unpair_error_->box, false);
  engine_->stop();
  try {
    storage::clear_token();
  } catch (const std::exception& error) {
    // The token is still stored: stay paired rather than show a pairing view that the next start
    // would contradict, and say so where the user looks.
    get_logger().exception("Could not remove the stored device token: %s", error.what());
    set_text(*unpair_error_, view::unpair_failed_text(error.what()));
    set_visible(*unpair_error_->box, true);
    update_layout();
    engine_->start();
    return;
  }
  token_->set(std::nullopt);
  show_correct_view();
}

// ---- the status view ----------------------------------------------------------------------------

void SkyloomApp::notify_landing(const Snapshot& snap) {
  const auto note = landing_.observe(snap);
  if (!note || !tray_) return;
  tray_->notify(note->title, note->text);
  get_logger().info("Landing notification: %s", note->title);
}

void SkyloomApp::render(const Snapshot& snap) {
  status_drawing_.draw(view::status_view(snap), status_controls_);
  update_layout();
}

void SkyloomApp::StatusControls::set_text(StatusField field, std::string_view text) {
  app_.set_text(*app_.status_labels_.at(field), text);
  // The dot's colour says the state: a screen reader hears it in words.
  if (field == StatusField::State) app_.dot_->spoken = text;
}

void SkyloomApp::StatusControls::set_color(StatusField field, view::Ink color) {
  app_.set_color(*app_.status_labels_.at(field), color);
}

void SkyloomApp::StatusControls::set_visible(StatusField field, bool visible) {
  layout::Box& box =
      field == StatusField::Completion ? *app_.complete_card_ : *app_.status_labels_.at(field)->box;
  app_.set_visible(box, visible);
}

void SkyloomApp::StatusControls::set_dot(view::Ink color) {
  app_.dot_color_ = color;
  app_.invalidate(*app_.dot_);
}

void SkyloomApp::StatusControls::set_chart(const view::TouchdownChart& chart) {
  app_.touchdown_shown_ = chart;
  app_.touchdown_chart_->spoken = touchdown_chart::spoken_text(chart.trace, chart.landing_rate_fpm);
  app_.set_visible(*app_.touchdown_chart_->box, !chart.trace.empty());
  app_.invalidate(*app_.touchdown_chart_);
}

void SkyloomApp::draw_touchdown_chart(HDC dc, const RECT& area) {
  const view::TouchdownChart& shown = touchdown_shown_;
  ui::Selected font(dc, theme().font(view::CAPTION_FONT));
  const std::wstring label = widen(touchdown_chart::rate_label(shown.landing_rate_fpm));
  SIZE label_size{};
  if (!label.empty()) {
    GetTextExtentPoint32W(dc, label.c_str(), static_cast<int>(label.size()), &label_size);
  }
  const auto measure = [dc](const std::wstring& text) {
    SIZE size{};
    if (!text.empty()) {
      GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    }
    return layout::Size{size.cx, size.cy};
  };
  const touchdown_chart::ScaleTexts texts = touchdown_chart::scale_texts(shown.trace);
  const std::wstring zero = widen(texts.zero);
  const std::wstring lowest = widen(texts.lowest);
  const std::wstring span = widen(texts.span);
  const auto chart = touchdown_chart::plan(shown.trace, shown.landing_rate_fpm, dpi(),
                                           {label_size.cx, label_size.cy},
                                           {measure(zero), measure(lowest), measure(span)});
  if (!chart) return;
  const auto at = [&area](const touchdown_chart::Point& p) {
    return POINT{area.left + p.x, area.top + p.y};
  };

  const int thin = std::max(1, layout::scale(1, dpi()));
  ui::Pen zero_pen(CreatePen(PS_SOLID, thin, theme().color(view::COMPLETE_LINE)));
  ui::Selected zero_selected(dc, zero_pen.get());
  MoveToEx(dc, area.left + chart->plot_left, area.top + chart->zero_y, nullptr);
  LineTo(dc, area.left + chart->plot_right + 1, area.top + chart->zero_y);

  ui::Pen line_pen(
      CreatePen(PS_SOLID, std::max(1, layout::scale(2, dpi())), theme().color(view::ACCENT)));
  ui::Selected line_selected(dc, line_pen.get());
  std::vector<POINT> points;
  points.reserve(chart->line.size());
  for (const auto& p : chart->line)
    points.push_back(at(p));
  if (points.size() == 1) {
    // One value: a line of one point draws nothing, the mark alone shows it.
    MoveToEx(dc, points[0].x, points[0].y, nullptr);
  } else {
    Polyline(dc, points.data(), static_cast<int>(points.size()));
  }

  const POINT mark = at(chart->mark);
  const int r = chart->mark_radius;
  ui::Selected mark_brush(dc, theme().brush(view::SUCCESS_TEXT));
  ui::Selected mark_pen(dc, GetStockObject(NULL_PEN));
  Ellipse(dc, mark.x - r, mark.y - r, mark.x + r + 2, mark.y + r + 2);

  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, theme().color(view::MUTED));
  const auto put = [&](const std::wstring& text, const layout::Rect& where) {
    if (text.empty() || where.width <= 0) return;
    RECT r{area.left + where.x, area.top + where.y, area.left + where.x + where.width,
           area.top + where.y + where.height};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
              DT_RIGHT | DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
  };
  put(zero, chart->zero_rect);
  put(lowest, chart->lowest_rect);
  put(span, chart->span_rect);

  if (!label.empty() && chart->label_rect.width > 0) {
    RECT text_rect{area.left + chart->label_rect.x, area.top + chart->label_rect.y,
                   area.left + chart->label_rect.x + chart->label_rect.width,
                   area.top + chart->label_rect.y + chart->label_rect.height};
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, theme().color(view::SUCCESS_TEXT));
    DrawTextW(dc, label.c_str(), static_cast<int>(label.size()), &text_rect,
              DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  }
}

// ---- messages -----------------------------------------------------------------------------------

LRESULT SkyloomApp::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_SYSCOMMAND:
      // The title bar's close button (and Alt+F4) hides the window.
      if ((wparam & 0xFFF0) == SC_CLOSE) {
        hide_to_tray();
        return 0;
      }
      if ((wparam & 0xFFF0) == EXIT_COMMAND) {
        quit();
        return 0;
      }
      break;
    case WM_CLOSE:
      // Not the title bar (that is SC_CLOSE above): another program, an installer or taskkill
      // asks the program to end. It ends as Exit ends it.
      get_logger().info("Close requested by another program");
      quit();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) end_session();
      return 0;
    case WM_POWERBROADCAST:
      // Connections kept alive across a sleep are gone at the server; a resume by the user comes
      // after the automatic one, and a second drop costs nothing.
      if ((wparam == PBT_APMRESUMEAUTOMATIC || wparam == PBT_APMRESUMESUSPEND) && engine_) {
        engine_->resumed_from_sleep();
      }
      return TRUE;
    case WM_SIZE:
      on_size(wparam);
      break;
    default:
      break;
  }
  return FormWindow::handle(message, wparam, lparam);
}

void SkyloomApp::on_size(WPARAM kind) {
  // Minimised, nothing is drawn; back on screen, what arrived meanwhile is. (The window is sized
  // once before the pump exists.)
  if (!pump_) return;
  if (kind == SIZE_MINIMIZED) {
    pump_->set_shown(false);
  } else if (IsWindowVisible(hwnd())) {
    pump_->set_shown(true);
  }
}

}  // namespace corvane_skyloom
