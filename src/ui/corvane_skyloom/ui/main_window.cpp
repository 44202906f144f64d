/*
 * Puts the application's state into the main window and passes what the user and Windows ask for
 * to the application and the host. The constructor creates the form, and build makes the pairing
 * view and the main view once; show_view then only switches which of them is visible. A snapshot
 * enters at draw and reaches the labels through StatusControls, which looks them up by field in
 * status_labels_. Window messages are offered to on_message first and go on to the form when it
 * returns nothing. The canvases paint from members such as dot_color_ and touchdown_shown_, so
 * these are stored before a repaint is asked for.
 */
#include "corvane_skyloom/ui/main_window.h"

#include <algorithm>
#include <vector>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/touchdown_chart.h"
#include "corvane_skyloom/ui/diagnostics_window.h"
#include "corvane_skyloom/ui/landing_window.h"
#include "corvane_skyloom/ui/logbook_window.h"
#include "corvane_skyloom/ui/message_box.h"
#include "corvane_skyloom/ui/settings_window.h"
#include "corvane_skyloom/ui/theme.h"

namespace corvane_skyloom::ui {

namespace {

using layout::Box;
using layout::Margins;
using platform::win32::widen;

constexpr wchar_t MAIN_CLASS[] = L"CorvaneSkyloomWindow";
constexpr int CODE_MAX_CHARS = 64;
// Every button of the footer and the status view's action row.
constexpr Margins SMALL_BUTTON{10, 10, 3, 3};

}  // namespace

// ---- the form -----------------------------------------------------------------------------------

MainForm::~MainForm() {
  // Done here and not left to the base class: messages sent while the window is destroyed still
  // reach handle() above the base, and owner_ through it. Once this destructor's body has ended, a
  // virtual call no longer arrives at this class.
  destroy();
}

LRESULT MainForm::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  // A result counts as handled whatever its value, 0 included; only an empty optional lets the
  // form see the message.
  if (const auto handled = owner_.on_message(message, wparam, lparam)) return *handled;
  return FormWindow::handle(message, wparam, lparam);
}

void MainForm::fit_client(RECT& client) {
  owner_.fit_client(client);
}

const MainForm::Control* MainForm::first_focus() const {
  return owner_.first_focus();
}

// ---- construction -------------------------------------------------------------------------------

MainWindow::MainWindow(Toolkit& toolkit, Application& app, platform::RunKey& run_key,
                       HostActions host)
    : toolkit_(toolkit), app_(app), run_key_(run_key), host_(std::move(host)) {
  // Not yet shown: the host shows it unless the start asked for it hidden. Its title bar's close
  // button hides it (WM_SYSCOMMAND SC_CLOSE, handled below).
  MainForm::FormStyle style;
  style.width = WIDTH;
  style.height = HEIGHT;
  style.min_width = MIN_WIDTH;
  style.min_height = MIN_HEIGHT;
  style.taskbar_button = false;
  style.escape_closes = false;
  // Messages may reach on_message while this call runs, before taskbar_created_ is set below and
  // before build has made any control.
  form_.create_form(toolkit_, MAIN_CLASS, APP_NAME, style);
  // Explorer broadcasts this message when it has created the taskbar anew, for example after a
  // restart of its own. The number is given by the system at run time; 0 means that the
  // registration failed.
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // Let Explorer's broadcast through also when the program runs with higher rights than it.
  if (taskbar_created_ != 0) {
    ChangeWindowMessageFilterEx(hwnd(), taskbar_created_, MSGFLT_ALLOW, nullptr);
  }
  build();
}

MainWindow::~MainWindow() {
  // The window and its controls go first, while this object's views and the fonts they draw with
  // still exist.
  form_.close();
}

// ---- layout -------------------------------------------------------------------------------------

void MainWindow::build() {
  Box& header = form_.root().add(Box::column());
  header.margin = {22, 22, 20, 8};
  header.stretch = true;
  form_.add_label(header, APP_NAME, view::TITLE_FONT, view::TEXT, view::BG);
  form_.add_label(header, view::TAGLINE, view::TAGLINE_FONT, view::MUTED, view::BG, 560)
      .box->margin.top = 4;

  Box& body = form_.root().add(Box::column());
  body.margin = {22, 22, 8, 8};
  body.stretch = true;
  body.grow = true;
  // Both views are made now and stay for the window's life. Each builder returns its frame hidden
  // and fills the control pointers the other methods use, so show_view may be called only after
  // both.
  pair_frame_ = &build_pairing(body);
  main_frame_ = &build_main(body);
  show_view(app_.paired());

  // Both buttons from the right end: "Open Corvane" at the very end, "Diagnostics" left of it.
  // The keyboard reaches them in reading order, left to right.
  Box& footer = form_.root().add(Box::row());
  footer.margin = {22, 22, 0, 14};
  footer.stretch = true;
  form_.add_label(footer, view::footer_text(), view::FOOTER_FONT, view::MUTED, view::BG);
  form_
      .add_button(footer, "Open Corvane", view::DEFAULT_FONT, view::TEXT, view::PANEL, SMALL_BUTTON,
                  [this] { app_.open_website(); })
      .box->side = Box::Side::End;
  Box& diagnostics = *form_
                          .add_button(footer, "Diagnostics", view::DEFAULT_FONT, view::TEXT,
                                      view::PANEL, SMALL_BUTTON, [this] { open_diagnostics(); })
                          .box;
  diagnostics.side = Box::Side::End;
  diagnostics.margin = {8, 8, 0, 0};
  // Lays out again because the footer was added after show_view had already done so.
  form_.relayout();
}

// Makes the pairing view: three cards and a note. Return in the entry, the pair button and the
// retry button all run pair(), which reads the entry anew, so a retry sends the code as it stands
// then.
Box& MainWindow::build_pairing(Box& parent) {
  Box& frame = parent.add(Box::column());
  frame.stretch = true;
  frame.grow = true;

  Box& step1 = form_.add_card(frame, "Step 1");
  form_.add_label(step1, "Open Corvane and generate a pairing code.", view::BODY_FONT, view::TEXT,
                  view::PANEL);
  form_
      .add_button(step1, "Open Corvane Skyloom page", view::DEFAULT_FONT, view::ON_ACCENT,
                  view::ACCENT, {12, 12, 4, 4}, [this] { app_.open_website(); })
      .box->margin.top = 8;

  Box& step2 = form_.add_card(frame, "Step 2");
  form_.add_label(step2, "Enter your pairing code:", view::BODY_FONT, view::TEXT, view::PANEL);
  code_entry_ =
      &form_.add_entry(step2, ES_CENTER | ES_AUTOHSCROLL, view::CODE_FONT, 12, [this] { pair(); });
  // The spacing goes on the frame, the panel around the entry, because that is what is placed in
  // the card.
  code_entry_->frame->margin = {0, 0, 8, 8};
  code_entry_->frame->padding = {4, 4, 6, 6};
  // The limit holds for what the user types or pastes; text set by the program is not subject to
  // it.
  SendMessageW(code_entry_->hwnd, EM_LIMITTEXT, CODE_MAX_CHARS, 0);

  Box& step3 = form_.add_card(frame, "Step 3");
  Box& row = step3.add(Box::row());
  pair_button_ =
      &form_.add_button(row, view::PAIR_BUTTON_TEXT, view::PAIR_BUTTON_FONT, view::ON_ACCENT,
                        view::ACCENT, {18, 18, 7, 7}, [this] { pair(); });
  retry_button_ = &form_.add_button(row, view::RETRY_TEXT, view::DEFAULT_FONT, view::TEXT,
                                    view::PANEL, {14, 14, 7, 7}, [this] { pair(); });
  retry_button_->box->margin = {8, 8, 0, 0};
  // Takes no part until show_pairing is told that a retry is possible.
  retry_button_->box->visible = false;
  pair_status_ = &form_.add_label(step3, "", view::STATUS_FONT, view::MUTED, view::PANEL, 480);
  pair_status_->box->margin.top = 8;

  form_
      .add_label(frame,
                 "Skyloom never asks for your password or any server key. The pairing code is "
                 "single-use and expires shortly.",
                 view::NOTE_FONT, view::MUTED, view::BG, 540)
      .box->margin.top = 6;
  frame.visible = false;
  return frame;
}

// Makes the main view: the status cards, the action row, and the parts that come and go (the
// unpairing error, the updates line and the completion card), which start hidden.
Box& MainWindow::build_main(Box& parent) {
  Box& frame = parent.add(Box::column());
  frame.stretch = true;
  frame.grow = true;
  const auto label = [this](Box& where, StatusField field, std::string_view text, view::Font font,
                            view::Ink fg, int wrap = 0) -> Control& {
    Control& control = form_.add_label(where, text, font, fg, view::PANEL, wrap);
    // StatusControls looks fields up with at(), which throws std::out_of_range for one that is not
    // registered. A new StatusField that the status drawing writes to therefore needs its control
    // entered in this map.
    status_labels_[field] = &control;
    return control;
  };

  Box& status = form_.add_card(frame, "Skyloom status");
  Box& state_row = status.add(Box::row());
  state_row.stretch = true;
  // The state dot: a circle from (2, 2) to (12, 12) of a 14 by 14 area.
  dot_ = &form_.add_canvas(state_row, 14, 14, view::PANEL, [this](HDC dc, const RECT& area) {
    // At 144 DPI the inset is 3 and the size 15. The 1 added to the right and bottom makes up for
    // the null pen, with which GDI fills the circle one pixel smaller on these sides.
    const int inset = layout::scale(2, form_.dpi());
    const int size = layout::scale(10, form_.dpi());
    // The colour is read at each paint, so set_dot has only to store it and ask for a repaint.
    ui::Selected brush(dc, form_.theme().brush(dot_color_));
    ui::Selected pen(dc, GetStockObject(NULL_PEN));
    Ellipse(dc, area.left + inset, area.top + inset, area.left + inset + size + 1,
            area.top + inset + size + 1);
  });
  dot_->box->margin = {0, 0, 2, 2};
  label(state_row, StatusField::State, state_text(State::WAITING_FOR_MSFS), view::STATE_FONT,
        view::TEXT)
      .box->margin = {8, 8, 0, 0};
  label(status, StatusField::Message, "", view::STATUS_FONT, view::MUTED, 520).box->margin.top = 6;

  Box& simulator = form_.add_card(frame, "Microsoft Flight Simulator");
  label(simulator, StatusField::Simulator, "DISCONNECTED", view::SIM_FONT, view::MUTED);
  label(simulator, StatusField::Service, "Corvane API: connected", view::CAPTION_FONT, view::MUTED)
      .box->margin.top = 4;

  Box& flight = form_.add_card(frame, "Current flight");
  const std::pair<StatusField, const char*> rows[] = {{StatusField::FlightId, "Flight ID"},
                                                      {StatusField::FlightRoute, "Route"},
                                                      {StatusField::FlightAircraft, "Aircraft"},
                                                      {StatusField::FlightStatus, "Status"}};
  // Only the value is registered by field; the caption never changes. The captions' common least
  // width of 11 characters lines the values up.
  for (const auto& [field, caption] : rows) {
    Box& row = flight.add(Box::row());
    row.stretch = true;
    row.margin = {0, 0, 1, 1};
    form_.add_label(row, caption, view::CAPTION_FONT, view::MUTED, view::PANEL).chars = 11;
    label(row, field, view::NO_VALUE, view::VALUE_FONT, view::TEXT);
  }
  label(flight, StatusField::NoFlight, view::NO_FLIGHT, view::STATUS_FONT, view::MUTED)
      .box->margin.top = 6;

  Box& telemetry = form_.add_card(frame, "Live telemetry");
  label(telemetry, StatusField::Telemetry, view::WAITING_FOR_DATA, view::TELEMETRY_FONT,
        view::TEXT);
  label(telemetry, StatusField::Counter, "", view::CAPTION_FONT, view::MUTED).box->margin.top = 6;

  Box& actions = frame.add(Box::row());
  actions.stretch = true;
  actions.margin.top = 8;
  form_.add_button(actions, "Minimise to tray", view::DEFAULT_FONT, view::TEXT, view::PANEL,
                   SMALL_BUTTON, [this] { host_.hide_to_tray(); });
  form_
      .add_button(actions, "Diagnostics", view::DEFAULT_FONT, view::TEXT, view::PANEL, SMALL_BUTTON,
                  [this] { open_diagnostics(); })
      .box->margin = {8, 8, 0, 0};
  form_
      .add_button(actions, "Logbook", view::DEFAULT_FONT, view::TEXT, view::PANEL, SMALL_BUTTON,
                  [this] { open_logbook(); })
      .box->margin = {8, 8, 0, 0};
  form_
      .add_button(actions, "Unpair this device", view::DEFAULT_FONT, view::ERROR_TEXT, view::PANEL,
                  SMALL_BUTTON, [this] { app_.unpair(); })
      .box->margin = {8, 8, 0, 0};
  unpair_error_ = &form_.add_label(frame, "", view::STATUS_FONT, view::ERROR_TEXT, view::BG, 540);
  unpair_error_->box->margin.top = 6;
  unpair_error_->box->visible = false;

  // The updates line: hidden until an update is ready or this version is no longer safe.
  update_row_ = &frame.add(Box::row());
  update_row_->margin.top = 6;
  update_row_->visible = false;
  update_text_ = &form_.add_label(*update_row_, "", view::STATUS_FONT, view::TEXT, view::BG, 400);
  restart_button_ =
      &form_.add_button(*update_row_, tray_menu::RESTART_TO_UPDATE, view::DEFAULT_FONT, view::TEXT,
                        view::PANEL, SMALL_BUTTON, [this] { app_.restart_to_update(); });
  restart_button_->box->margin = {8, 0, 0, 0};

  // The completion card: its text, and room below it for more of the landing.
  complete_card_ = &form_.add_panel(frame, view::COMPLETE_BG, view::COMPLETE_LINE);
  complete_card_->stretch = true;
  complete_card_->margin = {0, 0, 7, 7};
  // Hides everything inside as well. StatusField::Completion stands for this whole panel
  // (StatusControls::set_visible), while the landing line, the chart and the report button also
  // have a visibility of their own and appear only when both allow it.
  complete_card_->visible = false;
  Control& completion = form_.add_label(*complete_card_, "", view::COMPLETE_FONT,
                                        view::SUCCESS_TEXT, view::COMPLETE_BG);
  completion.box->margin = {14, 14, 12, 12};
  status_labels_[StatusField::Completion] = &completion;
  // The landing's figures, and its report, when the landing of the completed flight was measured.
  Control& landing_line =
      form_.add_label(*complete_card_, "", view::STATUS_FONT, view::TEXT, view::COMPLETE_BG, 520);
  landing_line.box->margin = {14, 14, 0, 10};
  landing_line.box->visible = false;
  status_labels_[StatusField::LandingLine] = &landing_line;
  // Under the texts: the touchdown, drawn; shown only while there is a trace to draw.
  touchdown_chart_ = &form_.add_canvas(
      *complete_card_, touchdown_chart::BOX_96.width, touchdown_chart::BOX_96.height,
      view::COMPLETE_BG, [this](HDC dc, const RECT& area) { draw_touchdown_chart(dc, area); });
  touchdown_chart_->box->margin = {14, 14, 0, 12};
  touchdown_chart_->box->visible = false;
  // The whole report of the landing: figures and charts, in a window of its own.
  Box& report_row = complete_card_->add(Box::row());
  report_row.margin = {14, 14, 0, 12};
  Control& report_button =
      form_.add_button(report_row, "Landing report", view::DEFAULT_FONT, view::TEXT, view::PANEL,
                       SMALL_BUTTON, [this] { open_landing_report(); });
  report_button.box->visible = false;
  // A button among the labels: the map holds controls of any kind, so the status drawing can show
  // and hide it in the same way.
  status_labels_[StatusField::LandingReport] = &report_button;

  frame.visible = false;
  return frame;
}

// The layout comes before the focus, so that the controls of the view that went away are really
// hidden when IsWindowVisible is asked and the code entry is really shown when it takes the focus.
void MainWindow::show_view(bool paired) {
  form_.set_visible(*main_frame_, paired);
  form_.set_visible(*pair_frame_, !paired);
  form_.update_layout();
  if (!paired) {
    form_.focus(*code_entry_);
  } else if (GetFocus() == nullptr || !IsWindowVisible(GetFocus())) {
    // Either no window of this thread has the focus, or it is on a control that went away with its
    // view, such as the code entry, which would go on receiving the keys unseen.
    SetFocus(hwnd());
  }
}

// Without a pairing the code can be typed as soon as the window opens; otherwise the first control
// in reading order is taken.
const MainWindow::Control* MainWindow::first_focus() const {
  return app_.paired() ? form_.reading_order_first() : code_entry_;
}

void MainWindow::fit_client(RECT& client) {
  // A view taller than the window (the completion card below the action row) makes the window
  // taller, as far as the screen allows, instead of cutting off the footer. It never shrinks
  // here: the user's own size is kept.
  if (IsIconic(form_.hwnd()) || IsZoomed(form_.hwnd())) return;
  // The height the content wants at the present width. A client rectangle starts at (0, 0), so
  // `right` is the width and `bottom` the height.
  const int needed = layout::natural_size(form_.root(), client.right, form_.dpi()).height;
  if (needed <= static_cast<int>(client.bottom)) return;
  RECT window{};
  GetWindowRect(form_.hwnd(), &window);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!GetMonitorInfoW(MonitorFromWindow(form_.hwnd(), MONITOR_DEFAULTTONEAREST), &monitor)) return;
  // The pixels between the window's lower edge and the end of the work area; negative when the
  // window already reaches below it, which the next line counts as none.
  const int room = static_cast<int>(monitor.rcWork.bottom - window.bottom);
  // With 900 needed, a client height of 700 and 120 pixels of room, the window grows by 120 and
  // not by 200; the form scrolls the rest.
  const int extra = std::min(needed - static_cast<int>(client.bottom), std::max(room, 0));
  if (extra <= 0) return;
  // Only the lower edge moves: the window's place and width stay. WM_SIZE is sent before this call
  // returns, so on_size and the form's own handling run inside it.
  SetWindowPos(form_.hwnd(), nullptr, 0, 0, window.right - window.left,
               window.bottom - window.top + extra, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The caller lays out into `client`, so it has to carry the new height.
  GetClientRect(form_.hwnd(), &client);
}

// ---- showing ------------------------------------------------------------------------------------

void MainWindow::show() {
  if (IsIconic(hwnd())) {
    // SW_SHOW would leave a minimised window minimised; SW_RESTORE brings it back to its former
    // size and place.
    ShowWindow(hwnd(), SW_RESTORE);
  } else {
    ShowWindow(hwnd(), SW_SHOW);
  }
  SetWindowPos(hwnd(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  // The focus may be refused (another program holds the foreground): the window stays shown.
  // Activation gives the focus back to the control that had it.
  SetForegroundWindow(hwnd());
  if (GetFocus() == nullptr) SetFocus(hwnd());
}

// The window is hidden, not destroyed: its controls and their contents stay for the next show().
void MainWindow::withdraw() {
  ShowWindow(hwnd(), SW_HIDE);
}

void MainWindow::minimise(bool shown_before) {
  // SW_MINIMIZE passes the activation to the next window, which is right for a window that was on
  // screen. One that was hidden goes to its minimised state without touching what the user has
  // active.
  ShowWindow(hwnd(), shown_before ? SW_MINIMIZE : SW_SHOWMINNOACTIVE);
}

void MainWindow::paint_now() {
  // Paints at once whatever is marked for repainting, without waiting for WM_PAINT to come up in
  // the message loop; with nothing marked it does nothing.
  UpdateWindow(hwnd());
}

// Adds an entry to this window's own copy of the system menu. Each call appends another one, so it
// is meant to be called once. The choice comes back as WM_SYSCOMMAND, where on_message clears the
// low four bits before comparing; EXIT_COMMAND must have these bits zero, and lie below 0xF000,
// where the system's own commands begin.
void MainWindow::offer_exit() {
  if (const HMENU menu = GetSystemMenu(hwnd(), FALSE)) {
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, EXIT_COMMAND, L"Exit");
  }
}

// ---- input --------------------------------------------------------------------------------------

void MainWindow::pair() {
  app_.pair(form_.text_of(*code_entry_));
}

void MainWindow::open_diagnostics() {
  // The window lives no longer than the main window that owns it, so it may read the application.
  try {
    // Both callbacks run later, from the diagnostics window, and ask the application each time, so
    // the text is the current one and not that of the moment of opening.
    DiagnosticsWindow::open_new(
        toolkit_, hwnd(), [this] { return app_.diagnostics_text(); },
        [this] { app_.open_log_folder(); });
  } catch (const std::exception& error) {
    get_logger().exception("Could not open the diagnostics window: %s", error.what());
  }
}

void MainWindow::open_logbook() {
  try {
    // The logbook may be null; the window then lists nothing. What is thrown here is logged and
    // the press has no other effect, as with the diagnostics and settings windows.
    LogbookWindow::open_new(toolkit_, hwnd(), app_.logbook());
  } catch (const std::exception& error) {
    get_logger().exception("Could not open the logbook: %s", error.what());
  }
}

void MainWindow::open_landing_report() {
  // The landing as of the last draw(). Without one the press does nothing; open_entry deals with
  // its own failures.
  if (shown_landing_) LandingWindow::open_entry(toolkit_, hwnd(), *shown_landing_);
}

void MainWindow::open_settings() {
  try {
    SettingsWindow::open_new(toolkit_, hwnd(), app_.token(), run_key_,
                             app_.update_checks_off_by_policy());
  } catch (const std::exception& error) {
    get_logger().exception("Could not open the settings window: %s", error.what());
  }
}

// ---- what the application shows -----------------------------------------------------------------

void MainWindow::show_pairing(const view::PairingView& shown) {
  form_.set_text(*pair_button_, shown.button_text);
  // Disabled, the button stays visible with its new text but takes neither clicks nor the focus.
  EnableWindow(pair_button_->hwnd, shown.button_enabled);
  form_.set_visible(*retry_button_->box, shown.retry_visible);
  form_.set_text(*pair_status_, shown.status_text);
  form_.set_color(*pair_status_, shown.status_color);
  // Emptied only on request, so that after a failure the user can correct the code instead of
  // typing it again.
  if (shown.clear_code) form_.set_text(*code_entry_, "");
  // The changes above only mark the layout as out of date; this lays out once for all of them.
  form_.update_layout();
}

// Returns when the user has answered. Anything but Yes counts as no, also a box that could not be
// shown.
bool MainWindow::confirm_unpair() {
  return message_box(hwnd(), widen(view::UNPAIR_QUESTION), widen(APP_NAME),
                     MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void MainWindow::show_unpair_failure(const std::optional<std::string>& text) {
  if (!text) {
    form_.set_visible(*unpair_error_->box, false);
    return;
  }
  form_.set_text(*unpair_error_, *text);
  form_.set_visible(*unpair_error_->box, true);
  form_.update_layout();
}

void MainWindow::show_update(const update_check::WindowLine& line) {
  // Before build_main has made the row there is nothing to write to. The text and the button are
  // made right after the row, so this one test covers all three.
  if (update_row_ == nullptr) return;
  form_.set_text(*update_text_, line.text);
  form_.set_color(*update_text_, line.warning ? view::ERROR_TEXT : view::TEXT);
  form_.set_visible(*restart_button_->box, line.restart_offered);
  // An empty text hides the whole row, the restart button included, whatever restart_offered says.
  form_.set_visible(*update_row_, !line.text.empty());
  form_.update_layout();
}

void MainWindow::draw(const Snapshot& snapshot) {
  // What the card's "Landing report" opens.
  const logbook::Entry* landing = completed_landing(snapshot);
  // Kept as a copy: the pointer leads to an entry that need not outlive this call, while the
  // button may be pressed much later. Without a completed landing the former one is dropped, so
  // the button cannot open an outdated report.
  shown_landing_ = landing ? std::optional(*landing) : std::nullopt;
  // status_view turns the snapshot into texts, colours and visibilities; status_drawing_ then
  // applies them through the StatusControls methods below, and the layout follows once at the end.
  status_drawing_.draw(view::status_view(snapshot), status_controls_);
  form_.update_layout();
}

// ---- the status view ----------------------------------------------------------------------------

void MainWindow::StatusControls::set_text(StatusField field, std::string_view text) {
  window_.form_.set_text(*window_.status_labels_.at(field), text);
  // The dot's colour says the state: a screen reader hears it in words.
  if (field == StatusField::State) window_.dot_->spoken = text;
}

void MainWindow::StatusControls::set_color(StatusField field, view::Ink color) {
  window_.form_.set_color(*window_.status_labels_.at(field), color);
}

void MainWindow::StatusControls::set_visible(StatusField field, bool visible) {
  // For the completion the whole card is meant and not its text alone; every other field shows or
  // hides just its own control.
  layout::Box& box = field == StatusField::Completion ? *window_.complete_card_
                                                      : *window_.status_labels_.at(field)->box;
  window_.form_.set_visible(box, visible);
}

void MainWindow::StatusControls::set_dot(view::Ink color) {
  // Stored before the repaint is asked for, since the canvas reads it when it paints.
  window_.dot_color_ = color;
  window_.form_.invalidate(*window_.dot_);
}

void MainWindow::StatusControls::set_chart(const view::TouchdownChart& chart) {
  // A copy, because the drawing takes place later and again at every repaint, when `chart` may be
  // gone.
  window_.touchdown_shown_ = chart;
  window_.touchdown_chart_->spoken =
      touchdown_chart::spoken_text(chart.trace, chart.landing_rate_fpm);
  // An empty trace takes the canvas out of the card, so it leaves no gap there.
  window_.form_.set_visible(*window_.touchdown_chart_->box, !chart.trace.empty());
  window_.form_.invalidate(*window_.touchdown_chart_);
}

// First measures the texts, then lets touchdown_chart::plan place everything for these sizes, then
// draws: the zero line, the trace, the mark of the touchdown and the texts. The plan counts from
// the chart's own corner, so every place is moved by `area` before it is drawn.
void MainWindow::draw_touchdown_chart(HDC dc, const RECT& area) {
  const view::TouchdownChart& shown = touchdown_shown_;
  // Selected before any measuring: GetTextExtentPoint32W answers for the font that is in `dc`, and
  // the texts are drawn in the same one below.
  ui::Selected font(dc, form_.theme().font(view::CAPTION_FONT));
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
  const touchdown_chart::ScaleTexts texts = touchdown_chart::scale_texts(shown.trace, shown.span_s);
  const std::wstring zero = widen(texts.zero);
  const std::wstring lowest = widen(texts.lowest);
  const std::wstring span = widen(texts.span);
  // The three measures go in the order zero, lowest, span, the same order in which their
  // rectangles are used below.
  const auto chart = touchdown_chart::plan(shown.trace, shown.landing_rate_fpm, form_.dpi(),
                                           {label_size.cx, label_size.cy},
                                           {measure(zero), measure(lowest), measure(span)});
  // No plan, so only the background stays.
  if (!chart) return;
  const auto at = [&area](const touchdown_chart::Point& p) {
    return POINT{area.left + p.x, area.top + p.y};
  };

  const int thin = std::max(1, layout::scale(1, form_.dpi()));
  // Each pen is declared before the selection that uses it. Locals are destroyed in reverse order,
  // so a selection ends before its pen is deleted; GDI does not delete a pen that is still
  // selected.
  ui::Pen zero_pen(CreatePen(PS_SOLID, thin, form_.theme().color(view::COMPLETE_LINE)));
  ui::Selected zero_selected(dc, zero_pen.get());
  MoveToEx(dc, area.left + chart->plot_left, area.top + chart->zero_y, nullptr);
  // LineTo leaves out its end point; the added 1 makes the line include plot_right itself.
  LineTo(dc, area.left + chart->plot_right + 1, area.top + chart->zero_y);

  ui::Pen line_pen(CreatePen(PS_SOLID, std::max(1, layout::scale(2, form_.dpi())),
                             form_.theme().color(view::ACCENT)));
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
  const int radius = chart->mark_radius;
  ui::Selected mark_brush(dc, form_.theme().brush(view::SUCCESS_TEXT));
  ui::Selected mark_pen(dc, GetStockObject(NULL_PEN));
  // The 2 keeps the mark centred: Ellipse leaves out the right and bottom edge, and the null pen
  // takes one more pixel. With x 50 and radius 3 the box runs from 47 to 55 and columns 47 to 53
  // are filled, three on each side of the middle.
  Ellipse(dc, mark.x - radius, mark.y - radius, mark.x + radius + 2, mark.y + radius + 2);

  // A place of the chart's layout, which counts from the chart's corner, on the window.
  const auto in_area = [&](const layout::Rect& where) {
    return RECT{area.left + where.x, area.top + where.y, area.left + where.x + where.width,
                area.top + where.y + where.height};
  };
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, form_.theme().color(view::MUTED));
  const auto put = [&](const std::wstring& text, const layout::Rect& where) {
    // A rectangle without width means that the plan gave this text no room. It has to be tested
    // here, since DT_NOCLIP would draw the text all the same.
    if (text.empty() || where.width <= 0) return;
    RECT box = in_area(where);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box,
              DT_RIGHT | DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
  };
  put(zero, chart->zero_rect);
  put(lowest, chart->lowest_rect);
  put(span, chart->span_rect);

  // The rate's label is drawn without DT_NOCLIP: one wider than its rectangle is shortened with an
  // ellipsis and does not run over the chart.
  if (!label.empty() && chart->label_rect.width > 0) {
    RECT text_rect = in_area(chart->label_rect);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, form_.theme().color(view::SUCCESS_TEXT));
    DrawTextW(dc, label.c_str(), static_cast<int>(label.size()), &text_rect,
              DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  }
}

// ---- messages -----------------------------------------------------------------------------------

std::optional<LRESULT> MainWindow::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
  static_cast<void>(lparam);
  // Outside the switch because the number is known only at run time. The test against 0 matters
  // after a failed registration: WM_NULL is 0 too and would be taken for the broadcast.
  if (message == taskbar_created_ && taskbar_created_ != 0) {
    // The host may leave this callback empty.
    if (host_.shell_restarted) host_.shell_restarted();
    return 0;
  }
  switch (message) {
    case WM_SYSCOMMAND:
      // The title bar's close button (and Alt+F4) hides the window.
      if ((wparam & 0xFFF0) == SC_CLOSE) {
        // Returning 0 keeps the message from the default handling, which would turn SC_CLOSE into
        // WM_CLOSE and so end the program in the case below.
        host_.hide_to_tray();
        return 0;
      }
      if ((wparam & 0xFFF0) == EXIT_COMMAND) {
        // The entry that offer_exit added to the system menu.
        app_.quit();
        return 0;
      }
      break;
    case WM_CLOSE:
      // Not the title bar (that is SC_CLOSE above): another program, an installer or taskkill
      // asks the program to end. It ends as Exit ends it.
      get_logger().info("Close requested by another program");
      // Returning 0 keeps the default handling from destroying the window here; the ending is left
      // to quit().
      app_.quit();
      return 0;
    case WM_QUERYENDSESSION:
      // Agrees, but ends nothing yet: another program may still refuse. WM_ENDSESSION brings the
      // outcome.
      return TRUE;
    case WM_ENDSESSION:
      // FALSE means that the session goes on after all. Otherwise Windows may end the process as
      // soon as this message has been answered, so end_session must have finished its work when it
      // returns.
      if (wparam != FALSE) host_.end_session();
      return 0;
    case WM_POWERBROADCAST:
      // Connections kept alive across a sleep are gone at the server; a resume by the user comes
      // after the automatic one, and a second drop costs nothing.
      if (wparam == PBT_APMRESUMEAUTOMATIC || wparam == PBT_APMRESUMESUSPEND) {
        app_.resumed_from_sleep();
      }
      return TRUE;
    case WM_SIZE:
      // Only notes the change: the break leads to the empty result, so the form still gets the
      // message and can lay itself out.
      on_size(wparam);
      break;
    default:
      break;
  }
  return std::nullopt;
}

void MainWindow::on_size(WPARAM kind) {
  // Minimised, nothing is drawn; back on screen, what arrived meanwhile is.
  if (kind == SIZE_MINIMIZED) {
    app_.set_window_shown(false);
  } else if (IsWindowVisible(hwnd())) {
    // A hidden window gets WM_SIZE too, for example when its size is changed before it is first
    // shown; that must not count as being on screen.
    app_.set_window_shown(true);
  }
}

}  // namespace corvane_skyloom::ui
