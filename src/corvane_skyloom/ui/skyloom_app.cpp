#include "corvane_skyloom/ui/skyloom_app.h"

#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/diagnostics.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/storage.h"
#include "corvane_skyloom/ui/diagnostics_window.h"
#include "corvane_skyloom/ui/settings_window.h"

namespace corvane_skyloom {

namespace {

using layout::Box;
using layout::Margins;
using platform::win32::narrow;
using platform::win32::widen;

constexpr wchar_t MAIN_CLASS[] = L"CorvaneSkyloomWindow";
constexpr int ICON_RESOURCE = 1;
constexpr int CODE_MAX_CHARS = 64;
// The dark title bar attribute: 20 from Windows 10 20H1, 19 before.

std::optional<std::string> read_host_name() {
  wchar_t buffer[256];
  DWORD size = static_cast<DWORD>(std::size(buffer));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return std::nullopt;
  return narrow(std::wstring_view(buffer, size));
}

std::string window_text(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return narrow(text);
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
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
  std::lock_guard guard(lock);
  value = std::move(token);
}

void SkyloomApp::SnapshotQueue::push(const Snapshot& snap) {
  std::lock_guard guard(lock);
  items.push_back(snap);
}

std::deque<Snapshot> SkyloomApp::SnapshotQueue::take_all() {
  std::deque<Snapshot> taken;
  std::lock_guard guard(lock);
  taken.swap(items);
  return taken;
}

// ---- construction -------------------------------------------------------------------------

SkyloomApp::SkyloomApp() {
  auto& log = get_logger();
  loop_ = ui::UiLoop::create();
  ui::set_current_loop(loop_);

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  icon_large_.reset(
      static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(ICON_RESOURCE), IMAGE_ICON,
                                    GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0)));
  icon_small_.reset(static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(ICON_RESOURCE),
                                                  IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                  GetSystemMetrics(SM_CYSMICON), 0)));

  // 1. The main window, not yet shown: run() shows it unless the start asked for it hidden.
  create(MAIN_CLASS, widen(APP_NAME), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, CW_USEDEFAULT,
         CW_USEDEFAULT, icon_large_.get());
  if (icon_large_)
    SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_large_.get()));
  if (icon_small_)
    SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_small_.get()));
  ui::use_dark_title_bar(hwnd());
  dpi_ = ui::window_dpi(hwnd());
  theme_.set_dpi(dpi_);
  SIZE size = ui::outer_size(hwnd(), WIDTH, HEIGHT, dpi_);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (GetMonitorInfoW(MonitorFromWindow(hwnd(), MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    // Never larger than the screen's work area (a small screen at a high scale).
    size.cx = std::min<LONG>(size.cx, monitor.rcWork.right - monitor.rcWork.left);
    size.cy = std::min<LONG>(size.cy, monitor.rcWork.bottom - monitor.rcWork.top);
  }
  SetWindowPos(hwnd(), nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  // 2. to 7.
  // A token that cannot be read never stops the program: the pairing view says why.
  const storage::StoredToken stored = storage::read_stored_token();
  token_->set(stored.token);
  api_ = std::make_shared<SkyloomApi>(view::device_name(config::load_settings(), read_host_name()));
  sim_ = std::make_shared<sim::SimConnectSource>();
  engine_ = std::make_unique<SkyloomEngine>(
      api_, sim_, [token = token_] { return token->get(); },
      [updates = updates_](const Snapshot& snap) { updates->push(snap); });

  // 8. and 9. (the close request is WM_CLOSE, handled below).
  _build();
  if (stored.problem) apply_pairing(view::unreadable_token(*stored.problem));

  // 10.
  loop_->post_after(FIRST_DRAIN_MS, [this] { _drain(); });

  // 11. and 12.
  log.info("%s v%s starting (API %s)", APP_NAME, VERSION, config::api_base());
  if (is_paired()) {
    log.info("Existing paired device found (%s) \xE2\x80\x94 skipping pairing",
             storage::describe(token_->get()));
    engine_->start();
  }

  // 13.
  _start_tray();
}

SkyloomApp::~SkyloomApp() {
  // The icon's thread ends first: a menu action still running there (quit) uses the engine and
  // the loop. The pointer is cleared only once that thread is gone, since quit() reads it there.
  if (tray_) {
    tray_->stop();
    tray_.get_deleter()(tray_.get());
    static_cast<void>(tray_.release());
  }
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

void SkyloomApp::_start_tray() {
  tray_menu::Actions actions;
  actions.post = [loop = loop_](std::function<void()> task) { loop->post(std::move(task)); };
  actions.show_window = [this] { show_window(); };
  actions.open_diagnostics = [this] { open_diagnostics(); };
  actions.open_settings = [this] { open_settings(); };
  actions.open_corvane = [] { open_web_page(config::api_base()); };
  actions.quit = [this] { quit(); };
  try {
    if (tray_turned_off()) {
      throw platform::TrayUnavailable(std::string("turned off by ") + std::string(NO_TRAY_ENV));
    }
    tray_ = platform::create_tray_icon(tray_menu::icon_options(actions));
    return;
  } catch (const platform::TrayUnavailable& error) {
    get_logger().info("Tray unavailable (%s); window-only mode", error.what());
  }
  // Window-only mode for the whole run: hiding minimises the window, and the window's system menu
  // offers Exit, since there is no tray menu to offer it.
  if (const HMENU menu = GetSystemMenu(hwnd(), FALSE)) {
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, EXIT_COMMAND, L"Exit");
  }
}

// ---- widgets --------------------------------------------------------------------------------

SkyloomApp::Widget& SkyloomApp::add_label(Box& parent, std::string_view text, view::Font font,
                                          std::string_view fg, std::string_view bg, int wrap,
                                          int chars) {
  auto widget = std::make_unique<Widget>();
  widget->kind = Kind::Label;
  widget->font = font;
  widget->fg = fg;
  widget->bg = bg;
  widget->wrap = wrap;
  widget->chars = chars;
  return add_widget(parent, std::move(widget), L"STATIC", text, SS_LEFT | SS_NOPREFIX);
}

SkyloomApp::Widget& SkyloomApp::add_button(Box& parent, std::string_view text, view::Font font,
                                           std::string_view fg, std::string_view bg, Margins insets,
                                           std::function<void()> on_click) {
  auto widget = std::make_unique<Widget>();
  widget->kind = Kind::Button;
  widget->font = font;
  widget->fg = fg;
  widget->bg = bg;
  widget->insets = insets;
  widget->on_click = std::move(on_click);
  return add_widget(parent, std::move(widget), L"BUTTON", text, WS_TABSTOP | BS_OWNERDRAW);
}

SkyloomApp::Widget& SkyloomApp::add_widget(Box& parent, std::unique_ptr<Widget> widget,
                                           const wchar_t* window_class, std::string_view text,
                                           DWORD style) {
  const int id = next_id_++;
  widget->hwnd = CreateWindowExW(0, window_class, widen(text).c_str(), WS_CHILD | style, 0, 0, 0, 0,
                                 hwnd(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleW(nullptr), nullptr);
  if (widget->hwnd == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateWindowExW(" + narrow(window_class) + ")");
  }
  SendMessageW(widget->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(theme_.font(widget->font)),
               FALSE);
  Widget* raw = widget.get();
  raw->box =
      &parent.add(Box::leaf([this, raw](int max_width) { return measure(*raw, max_width); }));
  by_window_[raw->hwnd] = raw;
  by_box_[raw->box] = raw;
  by_id_[id] = raw;
  widgets_.push_back(std::move(widget));
  return *raw;
}

Box& SkyloomApp::add_panel(Box& parent, std::string_view bg, std::string_view border) {
  Box& panel = parent.add(Box::column());
  panel.padding = {1, 1, 1, 1};
  panels_.push_back({&panel, bg, border});
  return panel;
}

layout::Size SkyloomApp::measure(const Widget& widget, int max_width) const {
  const std::wstring text = widen(window_text(widget.hwnd));
  ui::WindowDc dc(hwnd());
  ui::Selected font(dc.get(), theme_.font(widget.font));
  const int inset_x =
      layout::scale(widget.insets.left, dpi_) + layout::scale(widget.insets.right, dpi_);
  const int inset_y =
      layout::scale(widget.insets.top, dpi_) + layout::scale(widget.insets.bottom, dpi_);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc.get(), &metrics);

  if (widget.kind == Kind::Entry) {
    SIZE zero{};
    GetTextExtentPoint32W(dc.get(), L"0", 1, &zero);
    return {widget.chars * static_cast<int>(zero.cx) + inset_x,
            static_cast<int>(metrics.tmHeight) + inset_y};
  }
  int width_limit = std::max(1, max_width - inset_x);
  if (widget.wrap > 0) width_limit = std::min(width_limit, layout::scale(widget.wrap, dpi_));
  RECT rect{0, 0, width_limit, 0};
  UINT flags = DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS;
  flags |= widget.kind == Kind::Button ? DT_SINGLELINE : DT_WORDBREAK;
  if (text.empty()) {
    DrawTextW(dc.get(), L"Ay", 2, &rect, flags);
    rect.right = rect.left;
  } else {
    DrawTextW(dc.get(), text.c_str(), static_cast<int>(text.size()), &rect, flags);
  }
  int width = rect.right - rect.left;
  if (widget.chars > 0) {
    SIZE zero{};
    GetTextExtentPoint32W(dc.get(), L"0", 1, &zero);
    width = std::max(width, widget.chars * static_cast<int>(zero.cx));
  }
  // Lines end in an empty line when the text ends with a line feed: keep its height.
  int height = std::max<int>(rect.bottom - rect.top, static_cast<int>(metrics.tmHeight));
  if (!text.empty() && text.back() == L'\n') height += metrics.tmHeight;
  return {width + inset_x, height + inset_y};
}

void SkyloomApp::set_text(Widget& widget, std::string_view text) {
  if (window_text(widget.hwnd) == text) return;
  SetWindowTextW(widget.hwnd, widen(text).c_str());
  InvalidateRect(widget.hwnd, nullptr, TRUE);
}

void SkyloomApp::set_color(Widget& widget, std::string_view fg) {
  if (widget.fg == fg) return;
  widget.fg = fg;
  InvalidateRect(widget.hwnd, nullptr, TRUE);
}

// ---- layout (Algorithms 3 to 6 and the status view's build) --------------------------------

void SkyloomApp::_build() {
  Box& header = root_.add(Box::column());
  header.margin = {22, 22, 20, 8};
  header.stretch = true;
  add_label(header, APP_NAME, view::TITLE_FONT, view::TEXT, view::BG);
  add_label(header, view::TAGLINE, view::TAGLINE_FONT, view::MUTED, view::BG, 560).box->margin.top =
      4;

  body_ = &root_.add(Box::column());
  body_->margin = {22, 22, 8, 8};
  body_->stretch = true;
  body_->grow = true;
  pair_frame_ = &_build_pairing(*body_);
  main_frame_ = &_build_main(*body_);
  _show_correct_view();

  Box& footer = root_.add(Box::row());
  footer.margin = {22, 22, 0, 14};
  footer.stretch = true;
  add_label(footer, view::footer_text(), view::FOOTER_FONT, view::MUTED, view::BG);
  // Both from the right end: "Open Corvane" first, at the very end, then "Diagnostics".
  Widget& open = add_button(footer, "Open Corvane", view::DEFAULT_FONT, view::TEXT, view::PANEL,
                            {10, 10, 3, 3}, [this] { open_website(); });
  open.box->side = Box::Side::End;
  Widget& diagnostics = add_button(footer, "Diagnostics", view::DEFAULT_FONT, view::TEXT,
                                   view::PANEL, {10, 10, 3, 3}, [this] { open_diagnostics(); });
  diagnostics.box->side = Box::Side::End;
  diagnostics.box->margin = {8, 8, 0, 0};
  // The keyboard goes left to right: "Diagnostics" before "Open Corvane".
  SetWindowPos(diagnostics.hwnd, GetWindow(open.hwnd, GW_HWNDPREV), 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  relayout();
}

Box& SkyloomApp::_card(Box& parent, std::string_view title) {
  Box& outer = add_panel(parent, view::PANEL, view::LINE);
  outer.stretch = true;
  outer.margin = {0, 0, 7, 7};
  add_label(outer, upper(title), view::CARD_TITLE_FONT, view::MUTED, view::PANEL).box->margin = {
      14, 14, 11, 2};
  Box& inner = outer.add(Box::column());
  inner.stretch = true;
  inner.margin = {14, 14, 0, 12};
  return inner;
}

Box& SkyloomApp::_build_pairing(Box& parent) {
  Box& frame = parent.add(Box::column());
  frame.stretch = true;
  frame.grow = true;

  Box& step1 = _card(frame, "Step 1");
  add_label(step1, "Open Corvane and generate a pairing code.", view::BODY_FONT, view::TEXT,
            view::PANEL);
  add_button(step1, "Open Corvane Skyloom page", view::DEFAULT_FONT, view::ON_ACCENT, view::ACCENT,
             {12, 12, 4, 4}, [this] { open_website(); })
      .box->margin.top = 8;

  Box& step2 = _card(frame, "Step 2");
  add_label(step2, "Enter your pairing code:", view::BODY_FONT, view::TEXT, view::PANEL);
  Box& entry_panel = add_panel(step2, view::ENTRY_BG, view::ENTRY_BG);
  entry_panel.margin = {0, 0, 8, 8};
  entry_panel.padding = {4, 4, 6, 6};
  {
    auto widget = std::make_unique<Widget>();
    widget->kind = Kind::Entry;
    widget->font = view::CODE_FONT;
    widget->fg = view::TEXT;
    widget->bg = view::ENTRY_BG;
    widget->chars = 12;
    const int id = next_id_++;
    widget->hwnd = CreateWindowExW(
        0, L"EDIT", L"", WS_CHILD | WS_TABSTOP | ES_CENTER | ES_AUTOHSCROLL, 0, 0, 0, 0, hwnd(),
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    if (widget->hwnd == nullptr) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "CreateWindowExW(EDIT)");
    }
    SendMessageW(widget->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(theme_.font(widget->font)),
                 FALSE);
    SendMessageW(widget->hwnd, EM_LIMITTEXT, CODE_MAX_CHARS, 0);
    Widget* raw = widget.get();
    raw->box = &entry_panel.add(
        Box::leaf([this, raw](int max_width) { return measure(*raw, max_width); }));
    by_window_[raw->hwnd] = raw;
    by_box_[raw->box] = raw;
    by_id_[id] = raw;
    widgets_.push_back(std::move(widget));
    code_entry_ = raw;
  }

  Box& step3 = _card(frame, "Step 3");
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

Box& SkyloomApp::_build_main(Box& parent) {
  Box& frame = parent.add(Box::column());
  frame.stretch = true;
  frame.grow = true;

  Box& status = _card(frame, "Skyloom status");
  Box& state_row = status.add(Box::row());
  state_row.stretch = true;
  dot_ = &state_row.add(Box::leaf([this](int) {
    const int side = layout::scale(14, dpi_);
    return layout::Size{side, side};
  }));
  dot_->margin = {0, 0, 2, 2};
  state_label_ = &add_label(state_row, state_text(State::WAITING_FOR_MSFS), view::STATE_FONT,
                            view::TEXT, view::PANEL);
  state_label_->box->margin = {8, 8, 0, 0};
  msg_label_ = &add_label(status, "", view::STATUS_FONT, view::MUTED, view::PANEL, 520);
  msg_label_->box->margin.top = 6;

  Box& simulator = _card(frame, "Microsoft Flight Simulator");
  sim_label_ = &add_label(simulator, "DISCONNECTED", view::SIM_FONT, view::MUTED, view::PANEL);
  api_label_ =
      &add_label(simulator, "Corvane API: connected", view::CAPTION_FONT, view::MUTED, view::PANEL);
  api_label_->box->margin.top = 4;

  Box& flight = _card(frame, "Current flight");
  const std::pair<const char*, const char*> rows[] = {
      {"id", "Flight ID"}, {"route", "Route"}, {"aircraft", "Aircraft"}, {"status", "Status"}};
  for (const auto& [key, caption] : rows) {
    Box& row = flight.add(Box::row());
    row.stretch = true;
    row.margin = {0, 0, 1, 1};
    add_label(row, caption, view::CAPTION_FONT, view::MUTED, view::PANEL, 0, 11);
    flight_labels_[key] =
        &add_label(row, view::NO_VALUE, view::VALUE_FONT, view::TEXT, view::PANEL);
  }
  no_flight_ = &add_label(flight, view::NO_FLIGHT, view::STATUS_FONT, view::MUTED, view::PANEL);
  no_flight_->box->margin.top = 6;

  Box& telemetry = _card(frame, "Live telemetry");
  tele_text_ =
      &add_label(telemetry, view::WAITING_FOR_DATA, view::TELEMETRY_FONT, view::TEXT, view::PANEL);
  counter_ = &add_label(telemetry, "", view::CAPTION_FONT, view::MUTED, view::PANEL);
  counter_->box->margin.top = 6;

  Box& actions = frame.add(Box::row());
  actions.stretch = true;
  actions.margin.top = 8;
  add_button(actions, "Minimise to tray", view::DEFAULT_FONT, view::TEXT, view::PANEL,
             {10, 10, 3, 3}, [this] { hide_to_tray(); });
  add_button(actions, "Diagnostics", view::DEFAULT_FONT, view::TEXT, view::PANEL, {10, 10, 3, 3},
             [this] { open_diagnostics(); })
      .box->margin = {8, 8, 0, 0};
  add_button(actions, "Unpair this device", view::DEFAULT_FONT, view::ERROR_TEXT, view::PANEL,
             {10, 10, 3, 3}, [this] { unpair(); })
      .box->margin = {8, 8, 0, 0};

  complete_card_ = &add_panel(frame, view::COMPLETE_BG, view::COMPLETE_LINE);
  complete_card_->stretch = true;
  complete_card_->margin = {0, 0, 7, 7};
  complete_card_->visible = false;
  complete_label_ =
      &add_label(*complete_card_, "", view::COMPLETE_FONT, view::SUCCESS_TEXT, view::COMPLETE_BG);
  complete_label_->box->margin = {14, 14, 12, 12};

  frame.visible = false;
  return frame;
}

void SkyloomApp::_show_correct_view() {
  const bool paired = is_paired();
  main_frame_->visible = paired;
  pair_frame_->visible = !paired;
  relayout();
  InvalidateRect(hwnd(), nullptr, TRUE);
  if (!paired) {
    focus_ = code_entry_->hwnd;
    if (IsWindowVisible(hwnd())) SetFocus(focus_);
  } else if (GetFocus() == nullptr || !IsWindowVisible(GetFocus())) {
    focus_ = nullptr;
    SetFocus(hwnd());
  }
}

void SkyloomApp::apply_fonts() {
  for (const auto& widget : widgets_) {
    SendMessageW(widget->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(theme_.font(widget->font)),
                 TRUE);
  }
}

void SkyloomApp::apply_visibility(const Box& box, bool parent_visible) {
  const bool visible = parent_visible && box.visible;
  const auto found = by_box_.find(&box);
  if (found != by_box_.end()) {
    const bool shown = IsWindowVisible(found->second->hwnd) != FALSE;
    if (shown != visible) ShowWindow(found->second->hwnd, visible ? SW_SHOWNA : SW_HIDE);
  }
  for (const auto& child : box.children())
    apply_visibility(*child, visible);
}

void SkyloomApp::relayout() {
  RECT client{};
  GetClientRect(hwnd(), &client);
  grow_to_fit(client);
  layout::arrange(root_, {0, 0, client.right, client.bottom}, dpi_);
  for (const auto& widget : widgets_) {
    const layout::Rect& r = widget->box->rect;
    SetWindowPos(widget->hwnd, nullptr, r.x, r.y, r.width, r.height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  apply_visibility(root_, true);
  InvalidateRect(hwnd(), nullptr, FALSE);
}

void SkyloomApp::grow_to_fit(RECT& client) {
  // A view taller than the window (the completion card below the action row) makes the window
  // taller, as far as the screen allows, instead of cutting off the footer. It never shrinks
  // here: the user's own size is kept.
  if (IsIconic(hwnd()) || IsZoomed(hwnd())) return;
  const int needed = layout::natural_size(root_, client.right, dpi_).height;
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

// ---- operations -----------------------------------------------------------------------------

void SkyloomApp::run() {
  // Shown now unless the start has already hidden (minimised) or shown it.
  if (!shown_once_) show_window();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(hwnd(), &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  loop_->close();
}

void SkyloomApp::post(std::function<void()> task) {
  loop_->post(std::move(task));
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
  SetForegroundWindow(hwnd());
  SetFocus(focus_ != nullptr && IsWindowVisible(focus_) ? focus_ : hwnd());
}

void SkyloomApp::hide_to_tray() {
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
  // Runs on the tray's thread (its "Exit"): touches no window.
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

void SkyloomApp::open_website() {
  const std::string url = view::website_url(config::api_base());
  if (!is_web_address(url)) {
    get_logger().warning("Not opening %s: not a web address", url);
    return;
  }
  ShellExecuteW(hwnd(), L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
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

void SkyloomApp::apply_pairing(const view::PairingView& shown) {
  set_text(*pair_button_, shown.button_text);
  EnableWindow(pair_button_->hwnd, shown.button_enabled);
  retry_button_->box->visible = shown.retry_visible;
  set_text(*pair_status_, shown.status_text);
  set_color(*pair_status_, shown.status_color);
  if (shown.clear_code) SetWindowTextW(code_entry_->hwnd, L"");
  relayout();
}

void SkyloomApp::pair() {
  // One attempt at a time: Return in the entry must not start a second one while "PAIRING…"
  // is showing.
  if (pairing_running_) return;
  const std::string code = view::pairing_code(window_text(code_entry_->hwnd));
  retry_button_->box->visible = false;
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
      *api_, code, [this](const PairingOutcome& outcome) { _pair_done(outcome); }, spawn, schedule,
      pairing::default_save_token(), PAIRING_DEADLINE_MS);
}

void SkyloomApp::_pair_done(const PairingOutcome& outcome) {
  pairing_running_ = false;
  const view::PairingView shown = view::pairing_finished(outcome);
  if (shown.paired) token_->set(outcome.token);
  apply_pairing(shown);
  if (shown.paired) {
    _show_correct_view();
    engine_->start();
  }
}

void SkyloomApp::unpair() {
  const int answer = MessageBoxW(hwnd(), widen(view::UNPAIR_QUESTION).c_str(),
                                 widen(APP_NAME).c_str(), MB_YESNO | MB_ICONQUESTION);
  if (answer != IDYES) return;
  engine_->stop();
  try {
    storage::clear_token();
  } catch (const std::exception& error) {
    // The token is still stored: stay paired rather than show a pairing view that the next start
    // would contradict.
    get_logger().exception("Could not remove the stored device token: %s", error.what());
    engine_->start();
    return;
  }
  token_->set(std::nullopt);
  _show_correct_view();
}

void SkyloomApp::_drain() {
  // Scheduled first, so that nothing below can stop the pump.
  loop_->post_after(DRAIN_INTERVAL_MS, [this] { _drain(); });
  const std::deque<Snapshot> taken = updates_->take_all();
  if (taken.empty()) return;
  try {
    // Every snapshot, not only the newest: a flight completed between two passes still counts.
    for (const Snapshot& snap : taken)
      _notify_landing(snap);
  } catch (const std::exception& error) {
    get_logger().exception("Could not show the landing notification: %s", error.what());
  }
  try {
    _render(taken.back());
  } catch (const std::exception& error) {
    get_logger().exception("Could not draw the engine's state: %s", error.what());
  } catch (...) {
    get_logger().exception("Could not draw the engine's state: %s", "unknown error");
  }
}

void SkyloomApp::_notify_landing(const Snapshot& snap) {
  const auto note = landing_.observe(snap);
  if (!note || !tray_) return;
  tray_->notify(note->title, note->text);
  get_logger().info("Landing notification: %s", note->title);
}

void SkyloomApp::_render(const Snapshot& snap) {
  const view::StatusView shown = view::status_view(snap);
  set_text(*state_label_, shown.state_text);
  if (dot_color_ != shown.dot_color) {
    dot_color_ = shown.dot_color;
    const layout::Rect& r = dot_->rect;
    const RECT area{r.x, r.y, r.x + r.width, r.y + r.height};
    InvalidateRect(hwnd(), &area, FALSE);
  }
  set_text(*msg_label_, shown.message);
  set_text(*sim_label_, shown.sim_text);
  set_color(*sim_label_, shown.sim_color);
  set_text(*api_label_, shown.api_text);
  set_text(*flight_labels_.at("id"), shown.flight.id);
  set_text(*flight_labels_.at("route"), shown.flight.route);
  set_text(*flight_labels_.at("aircraft"), shown.flight.aircraft);
  set_text(*flight_labels_.at("status"), shown.flight.status);
  no_flight_->box->visible = shown.no_flight_visible;
  if (shown.telemetry) set_text(*tele_text_, *shown.telemetry);
  set_text(*counter_, shown.counter);
  set_text(*complete_label_, shown.completion_text);
  complete_card_->visible = shown.completion_visible;
  relayout();
}

// ---- messages -------------------------------------------------------------------------------

LRESULT SkyloomApp::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      hide_to_tray();
      return 0;
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) == EXIT_COMMAND) {
        quit();
        return 0;
      }
      break;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      on_paint();
      return 0;
    case WM_SIZE:
      if (wparam != SIZE_MINIMIZED) relayout();
      return 0;
    case WM_COMMAND:
      on_command(wparam, lparam);
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
      return on_ctl_color(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
    case WM_DRAWITEM:
      on_draw_item(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      return TRUE;
    case WM_SETCURSOR:
      if (on_set_cursor(reinterpret_cast<HWND>(wparam))) return TRUE;
      break;
    case WM_GETMINMAXINFO:
      on_min_max_info(*reinterpret_cast<MINMAXINFO*>(lparam));
      return 0;
    case WM_DPICHANGED:
      on_dpi_changed(HIWORD(wparam), *reinterpret_cast<const RECT*>(lparam));
      return 0;
    case WM_ACTIVATE:
      if (on_activate(LOWORD(wparam) != WA_INACTIVE)) return 0;
      break;
    default:
      break;
  }
  return ui::Window::handle(message, wparam, lparam);
}

void SkyloomApp::on_paint() {
  PAINTSTRUCT paint;
  const HDC dc = BeginPaint(hwnd(), &paint);
  if (dc == nullptr) return;
  RECT client;
  GetClientRect(hwnd(), &client);
  FillRect(dc, &client, theme_.brush(view::BG));
  const int line = std::max(1, layout::scale(1, dpi_));
  for (const Panel& panel : panels_) {
    const layout::Rect& r = panel.box->rect;
    if (r.width <= 0 || r.height <= 0) continue;
    const RECT outer{r.x, r.y, r.x + r.width, r.y + r.height};
    FillRect(dc, &outer, theme_.brush(panel.border));
    const RECT inner{outer.left + line, outer.top + line, outer.right - line, outer.bottom - line};
    FillRect(dc, &inner, theme_.brush(panel.bg));
  }
  const layout::Rect& d = dot_->rect;
  if (d.width > 0) {
    // The circle from (2, 2) to (12, 12) of the 14 by 14 area.
    const int inset = layout::scale(2, dpi_);
    const int size = layout::scale(10, dpi_);
    ui::Selected brush(dc, theme_.brush(dot_color_));
    ui::Selected pen(dc, GetStockObject(NULL_PEN));
    Ellipse(dc, d.x + inset, d.y + inset, d.x + inset + size + 1, d.y + inset + size + 1);
  }
  EndPaint(hwnd(), &paint);
}

void SkyloomApp::on_command(WPARAM wparam, LPARAM) {
  const int id = LOWORD(wparam);
  if (id == IDOK) {
    // Return: in the code entry it pairs; on a button it presses that button.
    const HWND focus = GetFocus();
    if (code_entry_ != nullptr && focus == code_entry_->hwnd) {
      pair();
      return;
    }
    const auto found = by_window_.find(focus);
    if (found != by_window_.end() && found->second->kind == Kind::Button &&
        found->second->on_click && IsWindowEnabled(focus)) {
      found->second->on_click();
    }
    return;
  }
  if (HIWORD(wparam) != BN_CLICKED) return;
  const auto found = by_id_.find(id);
  if (found != by_id_.end() && found->second->on_click) found->second->on_click();
}

LRESULT SkyloomApp::on_ctl_color(HDC dc, HWND control) {
  const auto found = by_window_.find(control);
  if (found == by_window_.end()) {
    SetTextColor(dc, ui::color(view::TEXT));
    SetBkColor(dc, ui::color(view::BG));
    return reinterpret_cast<LRESULT>(theme_.brush(view::BG));
  }
  SetTextColor(dc, ui::color(found->second->fg));
  SetBkColor(dc, ui::color(found->second->bg));
  return reinterpret_cast<LRESULT>(theme_.brush(found->second->bg));
}

void SkyloomApp::on_draw_item(const DRAWITEMSTRUCT& item) {
  const auto found = by_window_.find(item.hwndItem);
  if (found == by_window_.end()) return;
  const Widget& widget = *found->second;
  const bool disabled = (item.itemState & ODS_DISABLED) != 0;
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  const COLORREF background = pressed ? ui::blend(widget.bg, view::BG, 80) : ui::color(widget.bg);
  FillRect(item.hDC, &item.rcItem, theme_.brush(background));
  const std::wstring text = widen(window_text(item.hwndItem));
  ui::Selected font(item.hDC, theme_.font(widget.font));
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, disabled ? ui::blend(widget.fg, widget.bg, 110) : ui::color(widget.fg));
  RECT text_rect = item.rcItem;
  DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &text_rect,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  if ((item.itemState & ODS_FOCUS) != 0 && (item.itemState & ODS_NOFOCUSRECT) == 0) {
    RECT focus_rect = item.rcItem;
    const int inset = layout::scale(3, dpi_);
    InflateRect(&focus_rect, -inset, -inset);
    SetTextColor(item.hDC, ui::color(widget.fg));
    DrawFocusRect(item.hDC, &focus_rect);
  }
}

bool SkyloomApp::on_set_cursor(HWND under) {
  const auto found = by_window_.find(under);
  if (found == by_window_.end() || found->second->kind != Kind::Button) return false;
  SetCursor(LoadCursorW(nullptr, IDC_HAND));
  return true;
}

void SkyloomApp::on_min_max_info(MINMAXINFO& info) {
  if (hwnd() == nullptr) return;
  const SIZE minimum = ui::outer_size(hwnd(), MIN_WIDTH, MIN_HEIGHT, dpi_);
  info.ptMinTrackSize = {minimum.cx, minimum.cy};
}

void SkyloomApp::on_dpi_changed(int dpi, const RECT& suggested) {
  dpi_ = dpi > 0 ? dpi : 96;
  theme_.set_dpi(dpi_);
  apply_fonts();
  SetWindowPos(hwnd(), nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  relayout();
  InvalidateRect(hwnd(), nullptr, TRUE);
}

bool SkyloomApp::on_activate(bool active) {
  if (!active) {
    const HWND focus = GetFocus();
    if (focus != nullptr && IsChild(hwnd(), focus)) focus_ = focus;
    return false;
  }
  // Back to the control that had the focus; without one the window itself takes it.
  if (focus_ == nullptr || !IsWindowVisible(focus_)) return false;
  SetFocus(focus_);
  return true;
}

}  // namespace corvane_skyloom
