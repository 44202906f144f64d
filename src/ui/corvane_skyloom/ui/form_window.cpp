/*
 * Turns a tree of layout boxes into a top-level window of native child controls, coloured and
 * painted from one theme. Adding or changing a control marks the layout dirty; relayout then
 * measures the boxes, sets the scroll bar, moves the controls and repaints the background where
 * something changed. Messages arrive in handle, which looks up the control they concern by window
 * handle or id, while key presses arrive through route_keyboard. Procedures hooked into the child
 * controls add the screen reader's answer, the resting caret and the check box's painting.
 * create_form has to run before a control is added, since the controls are children of its window.
 */
#include "corvane_skyloom/ui/form_window.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include <oleacc.h>

#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/ui/accessible.h"
#include "corvane_skyloom/ui/subclass.h"

namespace corvane_skyloom::ui {

namespace {

using layout::Box;
using platform::win32::narrow;
using platform::win32::widen;

// The id of the icon resource that create_form loads twice, once at the default size and once at
// the caption's small size.
constexpr int ICON_RESOURCE = 1;
// The check box's square and the space between it and its text, in 96-DPI units.
constexpr int CHECK_SQUARE = 14;
// measure_text and paint_check_box both derive the text's left edge from these two values, 14 + 8
// = 22 pixels at 96 DPI. If one of them used other numbers, the text would be cut off or leave a
// gap at the right.
constexpr int CHECK_GAP = 8;
// The window property that says whether an entry's caret is at rest (see entry_procedure).
constexpr wchar_t CARET_AT_REST[] = L"CorvaneSkyloom.CaretAtRest";
// After this long without input in a focused entry its caret stops blinking and stays shown, as
// Windows does (Control Panel\Desktop CaretTimeout, 5000 ms by default): a blinking caret wakes
// the program twice a second for as long as the window is left open.
constexpr UINT CARET_REST_AFTER_MS = 5000;
// Identifies our timer among those of the entry: entry_procedure passes a WM_TIMER with another id
// on to the edit control.
constexpr UINT_PTR CARET_REST_TIMER = 0x5C41;

// Changes ASCII letters alone. The bytes of a multi-byte UTF-8 character lie outside 'a' to 'z'
// and pass through untouched, so the text stays valid UTF-8 but an accented letter keeps its case.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Turns a position and size into edges, with right and bottom just outside the area as GDI
// expects: {10, 20, 30, 40} becomes {10, 20, 40, 60}.
RECT to_rect(const layout::Rect& r) {
  return {r.x, r.y, r.x + r.width, r.y + r.height};
}

// A one-pixel-wide frame of `rect` in `brush`, `width` pixels thick.
void frame(HDC dc, RECT rect, HBRUSH brush, int width) {
  // Each round draws a line one pixel thick and shrinks the rectangle by one pixel on every side,
  // so the frame grows inwards and stays within the given area. The rectangle is a copy; the
  // caller's is unchanged.
  for (int i = 0; i < width; ++i) {
    FrameRect(dc, &rect, brush);
    InflateRect(&rect, -1, -1);
  }
}

}  // namespace

// The buffer has one place more than the reported length, for the terminating null that
// GetWindowTextW writes. The text is then cut to the count really copied, as the reported length
// may be larger than the text; a failed call gives an empty string.
std::string window_text(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return narrow(text);
}

FormWindow::~FormWindow() {
  // The controls go before the fonts they draw with.
  destroy();
}

// Hands the window to the toolkit and notes that in kept_, which forget checks when the window is
// destroyed. A null pointer or a window that is already gone is ignored.
void FormWindow::open(const std::shared_ptr<FormWindow>& window) {
  if (!window || !window->alive()) return;
  window->toolkit_->keep(window);
  window->kept_ = true;
  // Laid out before it is shown, so that the controls have their places and their visible style
  // when the window first appears.
  window->relayout();
  ShowWindow(window->hwnd(), SW_SHOWNORMAL);
  SetForegroundWindow(window->hwnd());
  // Only now are its controls on screen, and so able to take the focus.
  if (const Control* first = window->first_focus()) window->focus(*first);
}

// Undoes the keep made in open, at most once. kept_ is cleared before the release so that a
// repeated call does nothing, and the release comes last so that no member is read after it.
void FormWindow::forget() {
  if (!kept_) return;
  kept_ = false;
  toolkit_->release(this);
}

// ---- creating ---------------------------------------------------------------------------------

void FormWindow::create_form(Toolkit& toolkit, const wchar_t* class_name, std::string_view title,
                             const FormStyle& style) {
  // toolkit_ and style_ are set before create, because Windows sends messages to a window while it
  // is being created. The toolkit is held by pointer and must outlive the form, which uses it up
  // to WM_DESTROY.
  toolkit_ = &toolkit;
  theme_.set_installed_fonts(toolkit.fonts());
  style_ = style;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  // Shared icons belong to the system's cache: nothing to free.
  const auto icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(ICON_RESOURCE),
                                                  IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  // WS_CLIPCHILDREN keeps on_paint's background fill off the controls. WS_EX_APPWINDOW is added
  // just for an owned window, which would otherwise have no taskbar button; a window without an
  // owner has one anyway.
  create(class_name, widen(title), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
         style.taskbar_button && style.owner != nullptr ? WS_EX_APPWINDOW : 0, CW_USEDEFAULT,
         CW_USEDEFAULT, icon, style.owner);
  const auto small_icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(ICON_RESOURCE),
                                                        IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                        GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  if (small_icon != nullptr) {
    SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
  }
  // Settled before the title bar is touched: in high contrast the title bar keeps the system's own
  // colours.
  theme_.set_high_contrast(system_high_contrast());
  const SystemFunctions& system = toolkit.system();
  if (!theme_.high_contrast()) system.use_dark_title_bar(hwnd());
  // The DPI can be asked once the window exists on some monitor. That is why the window is created
  // at a default size and gets its real one below.
  dpi_ = system.window_dpi(hwnd());
  theme_.set_dpi(dpi_);
  const SIZE size = system.outer_size(hwnd(), style.width, style.height, dpi_);
  RECT placed{};
  GetWindowRect(hwnd(), &placed);
  RECT beside{};
  if (style.owner != nullptr) GetWindowRect(style.owner, &beside);
  // Never larger than the work area (a small screen at a high scale), and wholly on it.
  const layout::Rect fitted =
      layout::keep_inside({placed.left, placed.top, size.cx, size.cy},
                          work_area(style.owner != nullptr ? &beside : nullptr));
  // Moves and sizes without activating; showing the window and giving it the focus is left to
  // open.
  SetWindowPos(hwnd(), nullptr, fitted.x, fitted.y, fitted.width, fitted.height,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

// The monitor's area without the taskbar, as position and size. The monitor is the one nearest to
// `around`, or to this window when that is null. On a monitor left of the primary one, edges
// {-1280, 0, 0, 984} give {-1280, 0, 1280, 984}, so x may be negative. If the monitor cannot be
// queried, the primary screen's full size is used.
layout::Rect FormWindow::work_area(const RECT* around) const {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  const HMONITOR on = around != nullptr ? MonitorFromRect(around, MONITOR_DEFAULTTONEAREST)
                                        : MonitorFromWindow(hwnd(), MONITOR_DEFAULTTONEAREST);
  if (!GetMonitorInfoW(on, &monitor)) {
    return {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  const RECT& w = monitor.rcWork;
  return {w.left, w.top, w.right - w.left, w.bottom - w.top};
}

// Fills in the description alone; the window, the box and the entries in the lookup maps come from
// add_control.
std::unique_ptr<FormWindow::Control> FormWindow::make_control(Kind kind, view::Font font,
                                                              view::Ink fg, view::Ink bg) {
  auto control = std::make_unique<Control>();
  control->kind = kind;
  control->font = font;
  control->fg = fg;
  control->bg = bg;
  return control;
}

// Creates the control's window, gives it a leaf box in `parent` and takes ownership of the
// description. The returned reference stays valid when controls_ grows, because the vector holds
// pointers and the Control itself does not move. When the window cannot be created it throws
// before anything is registered, so no map points to a half-made control.
FormWindow::Control& FormWindow::add_control(Box& parent, std::unique_ptr<Control> control,
                                             const wchar_t* window_class, std::string_view text,
                                             DWORD style) {
  // The id travels in the HMENU argument of the child window and comes back in the low word of
  // WM_COMMAND, where on_command looks it up. It therefore has to fit in 16 bits.
  const int id = next_id_++;
  control->text = text;
  // The control starts with no size and without WS_VISIBLE; relayout gives it its place and
  // apply_visibility shows it.
  control->hwnd = CreateWindowExW(0, window_class, widen(text).c_str(), WS_CHILD | style, 0, 0, 0,
                                  0, hwnd(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                  GetModuleHandleW(nullptr), nullptr);
  if (control->hwnd == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateWindowExW(" + narrow(window_class) + ")");
  }
  // Without this the control would use the system font, while measure_text measures with the
  // theme's font and the two would disagree.
  SendMessageW(control->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(theme_.font(control->font)),
               FALSE);
  add_subclass(control->hwnd, &FormWindow::accessible_procedure);
  Control* raw = control.get();
  // The box's callback captures the raw pointer, which is sound as long as the form owns both. The
  // box's address is a key in by_box_ and is kept in the control, so a box must stay where it is
  // once added.
  raw->box = &parent.add(
      Box::leaf([this, raw](int max_width) { return measure_control(*raw, max_width); }));
  // Three ways to the same control, none of them owning it: by window for messages and keys, by id
  // for WM_COMMAND, and by box for apply_visibility.
  by_window_[raw->hwnd] = raw;
  by_id_[id] = raw;
  by_box_[raw->box] = raw;
  controls_.push_back(std::move(control));
  // Marks the layout and leaves it at that, so that a form can add many controls and lay them out
  // once with relayout or update_layout.
  layout_dirty_ = true;
  return *raw;
}

FormWindow::Control& FormWindow::add_heading(Box& parent, std::string_view text) {
  Control& heading = add_label(parent, text, view::WINDOW_HEADING_FONT, view::TEXT, view::BG);
  heading.box->margin = {18, 18, 16, 2};
  return heading;
}

// `wrap` caps the text's width in 96-DPI units; 0 leaves it to the width the layout offers.
// SS_LEFT breaks lines between words, which matches the DT_WORDBREAK in measure_text, and
// SS_NOPREFIX shows an ampersand as it is.
FormWindow::Control& FormWindow::add_label(Box& parent, std::string_view text, view::Font font,
                                           view::Ink fg, view::Ink bg, int wrap) {
  auto control = make_control(Kind::Label, font, fg, bg);
  control->wrap = wrap;
  return add_control(parent, std::move(control), L"STATIC", text, SS_LEFT | SS_NOPREFIX);
}

// BS_OWNERDRAW makes the system ask for the painting through WM_DRAWITEM, which ends in
// draw_button. A mouse click comes back as BN_CLICKED, and Return or Space is handled in on_key.
FormWindow::Control& FormWindow::add_button(Box& parent, std::string_view text, view::Font font,
                                            view::Ink fg, view::Ink bg, layout::Margins insets,
                                            std::function<void()> on_click) {
  auto control = make_control(Kind::Button, font, fg, bg);
  control->insets = insets;
  control->on_click = std::move(on_click);
  return add_control(parent, std::move(control), L"BUTTON", text, WS_TABSTOP | BS_OWNERDRAW);
}

// Adds an edit control inside a panel of its own that serves as its border. `on_return` is stored
// as the control's on_click and on_key runs it on Return; when it is empty, Return is left to the
// edit control.
FormWindow::Control& FormWindow::add_entry(Box& parent, DWORD style, view::Font font, int chars,
                                           std::function<void()> on_return) {
  // The text just before the entry is its label.
  const Control* label = nullptr;
  // The loop runs to the end, so the label added last wins, in whatever box it stands. A form must
  // therefore add an entry's label right before the entry. With no label so far the pointer stays
  // null and the entry is announced with an empty name.
  for (const auto& earlier : controls_) {
    if (earlier->kind == Kind::Label) label = earlier.get();
  }
  // The border has the background's colour, so it cannot be seen until on_paint draws it in the
  // accent colour for the focused entry. The padding it brings reserves the room, so nothing moves
  // when the focus arrives.
  Box& panel = add_panel(parent, view::ENTRY_BG, view::ENTRY_BG);
  auto control = make_control(Kind::Entry, font, view::TEXT, view::ENTRY_BG);
  control->chars = chars;
  control->on_click = std::move(on_return);
  Control& entry = add_control(panel, std::move(control), L"EDIT", "", WS_TABSTOP | style);
  entry.frame = &panel;
  entry.labelled_by = label;
  // The last panel is still the one added above, since add_control adds none. on_paint uses this
  // link to find out whether the panel's entry has the focus.
  panels_.back().focus_of = &entry;
  add_subclass(entry.hwnd, &FormWindow::entry_procedure);
  return entry;
}

// BS_AUTOCHECKBOX lets the system flip the mark itself, before it reports the click, so a click
// handler that asks for the state gets the new one.
FormWindow::Control& FormWindow::add_check_box(Box& parent, std::string_view text, view::Font font,
                                               view::Ink fg, view::Ink bg) {
  Control& check = add_control(parent, make_control(Kind::CheckBox, font, fg, bg), L"BUTTON", text,
                               WS_TABSTOP | BS_AUTOCHECKBOX);
  // The system keeps the state, the keys and what a screen reader is told; only the painting is
  // ours, in the palette's colours.
  add_subclass(check.hwnd, &FormWindow::check_box_procedure);
  return check;
}

// Width and height are in 96-DPI units and are scaled when measured, so the canvas follows a
// change of DPI. The width offered by the layout is ignored. `draw` gets a device context and the
// area to fill, which has already been given the background colour.
FormWindow::Control& FormWindow::add_canvas(Box& parent, int width, int height, view::Ink bg,
                                            std::function<void(HDC, const RECT&)> draw) {
  auto control = make_control(Kind::Canvas, view::DEFAULT_FONT, view::TEXT, bg);
  control->draw = std::move(draw);
  control->measure = [this, width, height](int) {
    return layout::Size{layout::scale(width, dpi_), layout::scale(height, dpi_)};
  };
  return add_control(parent, std::move(control), L"STATIC", "", SS_OWNERDRAW);
}

// A panel has no window of its own: it is a box plus colours that on_paint fills in. Given a
// border, the box is padded by one unit so that its children do not cover the line.
Box& FormWindow::add_panel(Box& parent, view::Ink bg, std::optional<view::Ink> border) {
  Box& panel = parent.add(Box::column());
  if (border) panel.padding = {1, 1, 1, 1};
  // This may move the Panel entries in memory, so a reference to one must not be kept across a
  // later add_panel; the returned Box is not affected.
  panels_.push_back({&panel, bg, border, nullptr, {}});
  layout_dirty_ = true;
  return panel;
}

// Builds a bordered panel with a title in capitals and returns the box below the title, which is
// where the caller adds the card's content.
Box& FormWindow::add_card(Box& parent, std::string_view title) {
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

// ---- changing what is shown ---------------------------------------------------------------------

std::string FormWindow::text_of(const Control& control) const {
  // What the user typed lives in the control itself.
  return control.kind == Kind::Entry ? window_text(control.hwnd) : control.text;
}

// Changes the text just when it differs. For an entry the comparison is made with what the control
// holds now, because setting an edit control's text, even to the same words, puts its caret back
// to the start.
void FormWindow::set_text(Control& control, std::string_view text) {
  if (control.kind == Kind::Entry) {
    if (window_text(control.hwnd) != text) SetWindowTextW(control.hwnd, widen(text).c_str());
    return;
  }
  if (control.text == text) return;
  // Stored before the window hears of it, since the drawing and measuring below read this copy and
  // not the window's text.
  control.text = text;
  SetWindowTextW(control.hwnd, widen(text).c_str());
  // A label paints its new text itself, at once; painting it once more would only repeat that.
  if (control.kind != Kind::Label) InvalidateRect(control.hwnd, nullptr, TRUE);
  // A new layout only when the new text takes another size at a width the layout asked about.
  const auto asked = std::exchange(control.measured, {});
  // The old cache has been moved out, so measure_control measures the new text and fills a new
  // one. A counter going from "41" to "42" usually keeps its size at each width, and then no new
  // layout is needed.
  for (const auto& [max_width, size] : asked) {
    if (measure_control(control, max_width) != size) layout_dirty_ = true;
  }
}

// The colour is looked up at painting time, so a repaint is enough; it has no influence on the
// size.
void FormWindow::set_color(Control& control, view::Ink fg) {
  if (control.fg == fg) return;
  control.fg = fg;
  InvalidateRect(control.hwnd, nullptr, TRUE);
}

// Takes effect at the next layout, where apply_visibility shows or hides the windows below this
// box.
void FormWindow::set_visible(Box& box, bool visible) {
  if (box.visible == visible) return;
  box.visible = visible;
  layout_dirty_ = true;
}

// No erasing beforehand: a canvas covers its whole area when it is drawn.
void FormWindow::invalidate(const Control& control) {
  InvalidateRect(control.hwnd, nullptr, FALSE);
}

// Meant to follow a batch of set_text and set_visible calls: several changes cost one layout, and
// changes that kept the sizes cost none.
void FormWindow::update_layout() {
  if (layout_dirty_) relayout();
}

// Leaves the client area as it is. relayout passes the area it has just read and lays out in the
// one it gets back.
void FormWindow::fit_client(RECT&) {}

void FormWindow::relayout() {
  // The scroll bar coming or going resizes the window from inside this call.
  if (hwnd() == nullptr || laying_out_) return;
  // Set for as long as the scroll bar may change, because that sends WM_SIZE, which would call
  // relayout again. The dirty mark is cleared first, so a change made during this pass is not
  // lost.
  laying_out_ = true;
  layout_dirty_ = false;
  RECT client{};
  GetClientRect(hwnd(), &client);
  fit_client(client);
  content_height_ = layout::natural_size(root_, client.right, dpi_).height;
  // A bar that comes or goes changes the client width, and with it how labels wrap, so the content
  // is measured again. This is done once and the second answer is ignored; otherwise a content
  // that fits just without the bar could switch it on and off endlessly.
  if (update_scroll_bar(content_height_, client.bottom)) {
    GetClientRect(hwnd(), &client);
    content_height_ = layout::natural_size(root_, client.right, dpi_).height;
    update_scroll_bar(content_height_, client.bottom);
  }
  // The root starts above the client area by the scroll offset and is at least as tall as the
  // window. Content of 900 scrolled by 100 runs from -100 to 800; content of 400 in a window 560
  // tall gets the full 560, which growing boxes can fill.
  layout::arrange(root_, {0, -scroll_, client.right, std::max<int>(content_height_, client.bottom)},
                  dpi_);
  laying_out_ = false;
  bool changed = false;
  for (const auto& control : controls_) {
    // Windows is called just for the controls that moved or changed size, which keeps a layout
    // after a small text change cheap.
    const layout::Rect& r = control->box->rect;
    if (r == control->placed) continue;
    control->placed = r;
    // Not copied: while the view scrolls, controls move across each other's old places.
    SetWindowPos(control->hwnd, nullptr, r.x, r.y, r.width, r.height,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
    changed = true;
  }
  // Runs after the moves, so that a control appearing now does so at its new place.
  if (apply_visibility(root_, true)) changed = true;
  for (Panel& panel : panels_) {
    // `painted` remembers where the panel was at the last layout. A panel has no window that
    // Windows could repaint, so its move has to trigger the window's own repaint.
    if (panel.box->rect == panel.painted) continue;
    panel.painted = panel.box->rect;
    changed = true;
  }
  // The background and the panels are painted by the window itself.
  if (changed) InvalidateRect(hwnd(), nullptr, FALSE);
}

// Clamps the scroll offset to the content and tells Windows the range; returns whether the bar
// appeared or disappeared. nMax is inclusive, hence the -1: content 900 with page 560 gives 0 to
// 899 and a last position of 340. Windows hides the bar when the page covers the whole range, as
// with content 560 and page 560.
bool FormWindow::update_scroll_bar(int content, int page) {
  const bool had_bar = (GetWindowLongPtrW(hwnd(), GWL_STYLE) & WS_VSCROLL) != 0;
  scroll_ = layout::clamp_scroll(scroll_, content, page);
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  info.nMin = 0;
  info.nMax = std::max(content, 1) - 1;
  info.nPage = static_cast<UINT>(std::max(page, 0));
  info.nPos = scroll_;
  SetScrollInfo(hwnd(), SB_VERT, &info, TRUE);
  // Windows sets or clears WS_VSCROLL as it shows or hides the bar, so comparing the style before
  // and after reveals the change.
  const bool has_bar = (GetWindowLongPtrW(hwnd(), GWL_STYLE) & WS_VSCROLL) != 0;
  return has_bar != had_bar;
}

// Goes to an offset, cut to the range the last layout found. Asking for the current offset does
// nothing, so scrolling on at either end causes no repaint.
void FormWindow::scroll_to(int offset) {
  RECT client{};
  GetClientRect(hwnd(), &client);
  const int clamped = layout::clamp_scroll(offset, content_height_, client.bottom);
  if (clamped == scroll_) return;
  scroll_ = clamped;
  SetScrollPos(hwnd(), SB_VERT, scroll_, TRUE);
  relayout();
  // relayout marks the window's own background; the controls were moved without copying their
  // pixels and are marked here.
  RedrawWindow(hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
}

void FormWindow::on_vscroll(WPARAM request) {
  RECT client{};
  GetClientRect(hwnd(), &client);
  const int line = layout::scale(20, dpi_);
  // A page is one line less than the window, so the last line stays in view as the first: 560
  // pixels at 96 DPI scroll by 540. In a very low window it is still at least one line.
  const int page = std::max(line, static_cast<int>(client.bottom) - line);
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_TRACKPOS;
  switch (LOWORD(request)) {
    case SB_TOP:
      scroll_to(0);
      break;
    case SB_BOTTOM:
      // Further than the content can scroll; scroll_to cuts it to the last valid offset.
      scroll_to(content_height_);
      break;
    case SB_LINEUP:
      scroll_to(scroll_ - line);
      break;
    case SB_LINEDOWN:
      scroll_to(scroll_ + line);
      break;
    case SB_PAGEUP:
      scroll_to(scroll_ - page);
      break;
    case SB_PAGEDOWN:
      scroll_to(scroll_ + page);
      break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION:
      // The message itself carries just 16 bits of the thumb's position. GetScrollInfo gives the
      // full value, so tall contents scroll correctly.
      if (GetScrollInfo(hwnd(), SB_VERT, &info)) scroll_to(info.nTrackPos);
      break;
    default:
      break;
  }
}

void FormWindow::scroll_into_view(const Control& control) {
  // For an entry the surrounding panel counts, so that its focus border comes into view as well.
  const layout::Rect& r = control.frame != nullptr ? control.frame->rect : control.box->rect;
  RECT client{};
  GetClientRect(hwnd(), &client);
  // A box's rectangle is relative to the window and already moved up by scroll_. Adding it back
  // gives the place in the content: y = -40 at offset 100 is content position 60.
  scroll_to(
      layout::scroll_to_show(scroll_, client.bottom, content_height_, r.y + scroll_, r.height));
}

// Walks the box tree and makes each control's window agree with it; a hidden box hides everything
// below it. Returns whether a window was shown or hidden.
bool FormWindow::apply_visibility(const Box& box, bool parent_visible) {
  const bool visible = parent_visible && box.visible;
  bool changed = false;
  const auto found = by_box_.find(&box);
  if (found != by_box_.end()) {
    // Reads the control's own style. IsWindowVisible would say no for every control while the form
    // itself is still hidden, as it is during the layout in open.
    const bool shown = (GetWindowLongPtrW(found->second->hwnd, GWL_STYLE) & WS_VISIBLE) != 0;
    if (shown != visible) {
      ShowWindow(found->second->hwnd, visible ? SW_SHOWNA : SW_HIDE);
      changed = true;
    }
  }
  for (const auto& child : box.children()) {
    if (apply_visibility(*child, visible)) changed = true;
  }
  return changed;
}

// ---- measuring ----------------------------------------------------------------------------------

layout::Size FormWindow::measure_control(Control& control, int max_width) const {
  // Sizes are remembered per offered width, because the layout asks again at each pass. The key
  // holds nothing else: code that changes a font, the insets or the wrap width of a measured
  // control must clear the cache, as set_text and on_dpi_changed do.
  const auto cached = control.measured.find(max_width);
  if (cached != control.measured.end()) return cached->second;
  const layout::Size size =
      control.measure ? control.measure(max_width) : measure_text(control, max_width);
  control.measured[max_width] = size;
  return size;
}

layout::Size FormWindow::measure_text(const Control& control, int max_width) const {
  const std::wstring text = widen(control.text);
  // Measured off the screen: a window's own device context costs a round of calls to the window
  // system each time, and the labels that change every second are measured again each time.
  MemoryDc dc(nullptr);
  // Declared after the device context, so it is undone before that goes away.
  Selected font(dc.get(), theme_.font(control.font));
  const int inset_x =
      layout::scale(control.insets.left, dpi_) + layout::scale(control.insets.right, dpi_);
  const int inset_y =
      layout::scale(control.insets.top, dpi_) + layout::scale(control.insets.bottom, dpi_);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc.get(), &metrics);
  SIZE zero{};
  GetTextExtentPoint32W(dc.get(), L"0", 1, &zero);
  // `chars` counts widths of the digit 0 in the control's font: 20 characters at 7 pixels are 140.
  const int chars_width = control.chars * static_cast<int>(zero.cx);
  // The typed text plays no part in an entry's size, so the layout stays still while the user
  // types.
  if (control.kind == Kind::Entry) {
    return {chars_width + inset_x, static_cast<int>(metrics.tmHeight) + inset_y};
  }
  // A check box's text sits right of its square.
  const int lead = control.kind == Kind::CheckBox
                       ? layout::scale(CHECK_SQUARE, dpi_) + layout::scale(CHECK_GAP, dpi_)
                       : 0;
  // At least one pixel, even when the insets use up the offered width. With 300 offered and insets
  // of 12 on both sides, 276 remain; a wrap of 200 then lowers that to 200 at 96 DPI.
  int width_limit = std::max(1, max_width - inset_x - lead);
  if (control.wrap > 0) width_limit = std::min(width_limit, layout::scale(control.wrap, dpi_));
  RECT rect{0, 0, width_limit, 0};
  UINT flags = DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS;
  // Matches how the text is drawn later: labels wrap, while draw_button and paint_check_box use a
  // single line.
  flags |= control.kind == Kind::Label ? DT_WORDBREAK : DT_SINGLELINE;
  if (text.empty()) {
    DrawTextW(dc.get(), L"Ay", 2, &rect, flags);
    rect.right = rect.left;
  } else {
    DrawTextW(dc.get(), text.c_str(), static_cast<int>(text.size()), &rect, flags);
  }
  // Outside entries, `chars` is a minimum width, which keeps the control steady while shorter
  // texts come and go.
  const int width = std::max<int>(rect.right - rect.left, chars_width) + lead;
  // Lines end in an empty line when the text ends with a line feed: keep its height.
  int height = std::max<int>(rect.bottom - rect.top, static_cast<int>(metrics.tmHeight));
  if (!text.empty() && text.back() == L'\n') height += metrics.tmHeight;
  if (control.kind == Kind::CheckBox) {
    // Room for the square and for the focus mark around the text.
    height = std::max(height, layout::scale(CHECK_SQUARE, dpi_)) + layout::scale(4, dpi_);
  }
  return {width + inset_x, height + inset_y};
}

// ---- keyboard -----------------------------------------------------------------------------------

bool FormWindow::route_keyboard(const MSG& message) {
  if (message.message != WM_KEYDOWN || message.hwnd == nullptr) return false;
  // Climbs from the focused child to its top-level window. The cast gives null for a window that
  // is not a form, and its keys are then left alone.
  auto* form = dynamic_cast<FormWindow*>(Window::from(GetAncestor(message.hwnd, GA_ROOT)));
  if (form == nullptr) return false;
  return form->on_key(message.hwnd, message.wParam, message.lParam);
}

// Null for a window that is not one of this form's controls; callers have to allow for that.
FormWindow::Control* FormWindow::find(HWND window) const {
  const auto found = by_window_.find(window);
  return found == by_window_.end() ? nullptr : found->second;
}

bool FormWindow::on_key(HWND target, WPARAM key, LPARAM flags) {
  // Bit 30 tells that the key was already down, so the message is an automatic repeat. Holding
  // Return presses a button once, yet the repeats are still taken and do not reach the control.
  const bool repeated = (flags & (1 << 30)) != 0;
  switch (key) {
    case VK_TAB:
      // A negative key state means that Shift is down, which reverses the direction. Tab is taken
      // from every control, a multi-line entry included.
      move_focus(GetKeyState(VK_SHIFT) < 0);
      return true;
    case VK_ESCAPE:
      if (!style_.escape_closes) return false;
      // Posted rather than sent, so the window is not closed while this call is still working with
      // it.
      PostMessageW(hwnd(), WM_CLOSE, 0, 0);
      return true;
    case VK_RETURN:
    case VK_SPACE: {
      Control* control = find(target);
      if (control == nullptr) return false;
      // A check box is left out on purpose of this test: its Space goes on to the system's
      // control, which toggles itself. In an entry Space is ordinary typing, and Return counts
      // when there is something to run.
      const bool presses = control->kind == Kind::Button ||
                           (control->kind == Kind::Entry && key == VK_RETURN && control->on_click);
      if (!presses) return false;
      if (!repeated && IsWindowEnabled(control->hwnd)) on_clicked(*control);
      return true;
    }
    default:
      return false;
  }
}

// The controls the keyboard can reach now, in reading order of their places from the last layout.
// It is worked out anew at each call, so controls hidden or disabled meanwhile drop out.
std::vector<const FormWindow::Control*> FormWindow::focus_order() const {
  std::vector<const Control*> focusable;
  std::vector<layout::Rect> rects;
  for (const auto& control : controls_) {
    const bool kind_takes_focus = control->kind == Kind::Button || control->kind == Kind::Entry ||
                                  control->kind == Kind::CheckBox;
    if (!kind_takes_focus || !IsWindowVisible(control->hwnd) || !IsWindowEnabled(control->hwnd)) {
      continue;
    }
    focusable.push_back(control.get());
    rects.push_back(control->placed);
  }
  std::vector<const Control*> ordered;
  // The indices refer to `rects`, which was filled in step with `focusable`; the two must stay
  // parallel.
  for (const std::size_t i : layout::reading_order(rects))
    ordered.push_back(focusable[i]);
  return ordered;
}

const FormWindow::Control* FormWindow::first_focus() const {
  const auto order = focus_order();
  return order.empty() ? nullptr : order.front();
}

void FormWindow::move_focus(bool backward) {
  const auto order = focus_order();
  if (order.empty()) return;
  const HWND current = GetFocus();
  const auto at = std::find_if(order.begin(), order.end(),
                               [current](const Control* c) { return c->hwnd == current; });
  std::size_t next = 0;
  // When the focus is on none of these controls, Tab starts at the first and Shift+Tab at the
  // last.
  if (at == order.end()) {
    next = backward ? order.size() - 1 : 0;
  } else {
    const std::size_t i = static_cast<std::size_t>(at - order.begin());
    // Wraps at both ends. The size is added before subtracting because the index is unsigned:
    // going back from 0 among 3 controls gives (0 + 3 - 1) % 3 = 2.
    next = backward ? (i + order.size() - 1) % order.size() : (i + 1) % order.size();
  }
  focus(*order[next]);
  // Arriving in an entry by the keyboard selects its text, as dialogs do.
  if (order[next]->kind == Kind::Entry) SendMessageW(order[next]->hwnd, EM_SETSEL, 0, -1);
}

// The control is remembered even when the focus cannot be set yet; on_activate gives it the focus
// once the window becomes active.
void FormWindow::focus(const Control& control) {
  last_focus_ = control.hwnd;
  if (GetActiveWindow() == hwnd() || IsWindowVisible(hwnd())) SetFocus(control.hwnd);
  scroll_into_view(control);
}

// Remembers the focused control when the window loses activation and gives it the focus again on
// return. True tells handle to stop there, since the default handling would move the focus to the
// window itself.
bool FormWindow::on_activate(bool active) {
  if (!active) {
    const HWND current = GetFocus();
    if (current != nullptr && IsChild(hwnd(), current)) last_focus_ = current;
    return false;
  }
  // Back to the control that had the focus; without one the window itself takes it. (The
  // control's own style: while the window is being shown it is not yet visible as a whole.)
  if (last_focus_ == nullptr || !IsWindow(last_focus_) ||
      (GetWindowLongPtrW(last_focus_, GWL_STYLE) & WS_VISIBLE) == 0) {
    return false;
  }
  SetFocus(last_focus_);
  return true;
}

// ---- messages -----------------------------------------------------------------------------------

LRESULT FormWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      forget();
      return 0;
    case WM_ERASEBKGND:
      // Claims the erasing as done. on_paint fills the whole client area, and erasing it first
      // would flicker.
      return 1;
    case WM_PAINT:
      on_paint();
      return 0;
    case WM_SIZE:
      // A minimised window has no client area worth laying out; the old places are kept until it
      // is restored.
      if (wparam != SIZE_MINIMIZED) relayout();
      return 0;
    case WM_COMMAND:
      on_command(wparam);
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      return on_ctl_color(message, wparam, lparam);
    case WM_DRAWITEM:
      on_draw_item(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      return TRUE;
    case WM_SETCURSOR: {
      const Control* control = find(reinterpret_cast<HWND>(wparam));
      if (control != nullptr && control->kind == Kind::Button) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    }
    case WM_GETMINMAXINFO:
      // Keeps the user from making the window smaller than the style allows. Windows may ask
      // before hwnd() is set, and a min_width of 0 means no limit. The minimum is itself cut to
      // the work area, so on a small screen the window can still be made to fit.
      if (style_.min_width > 0 && hwnd() != nullptr) {
        const SIZE minimum =
            toolkit_->system().outer_size(hwnd(), style_.min_width, style_.min_height, dpi_);
        const layout::Rect work = work_area();
        const layout::Size least =
            layout::fit_within({minimum.cx, minimum.cy}, {work.width, work.height});
        reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = {least.width, least.height};
        return 0;
      }
      break;
    case WM_VSCROLL:
      on_vscroll(wparam);
      return 0;
    case WM_MOUSEWHEEL: {
      UINT lines = 3;
      SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0);
      // WHEEL_PAGESCROLL is the largest unsigned value and would become -1 in the signed product
      // below, so a fixed number of lines stands for a page.
      if (lines == WHEEL_PAGESCROLL) lines = 10;
      const int delta = GET_WHEEL_DELTA_WPARAM(wparam);
      // Turning the wheel towards the user gives a negative delta and scrolls down: -120 with 3
      // lines at 96 DPI adds 60 pixels. Dividing last keeps the small steps of fine wheels; a
      // delta of 40 still moves 20 pixels.
      scroll_to(scroll_ - delta * static_cast<int>(lines) * layout::scale(20, dpi_) / WHEEL_DELTA);
      return 0;
    }
    case WM_DPICHANGED:
      on_dpi_changed(HIWORD(wparam), *reinterpret_cast<const RECT*>(lparam));
      return 0;
    case WM_SETTINGCHANGE:
    case WM_SYSCOLORCHANGE:
      // High contrast switched on or off, or its colours changed: every control again.
      theme_.set_high_contrast(system_high_contrast());
      RedrawWindow(hwnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
      break;
    case WM_ACTIVATE:
      if (on_activate(LOWORD(wparam) != WA_INACTIVE)) return 0;
      break;
    default:
      break;
  }
  return Window::handle(message, wparam, lparam);
}

// The low word is the id given in add_control, the high word says what happened. Ids without a
// control are ignored.
void FormWindow::on_command(WPARAM wparam) {
  const auto found = by_id_.find(LOWORD(wparam));
  if (found == by_id_.end()) return;
  Control& control = *found->second;
  switch (HIWORD(wparam)) {
    case BN_CLICKED:
      if (control.kind == Kind::Button || control.kind == Kind::CheckBox) on_clicked(control);
      break;
    case EN_SETFOCUS:
    case EN_KILLFOCUS:
      // The entry's panel shows the focus in its border.
      if (control.frame != nullptr) {
        // Marks the entry's panel alone, not the whole window; the focus decides which colour
        // on_paint gives its border.
        const RECT area = to_rect(control.frame->rect);
        InvalidateRect(hwnd(), &area, FALSE);
      }
      break;
    default:
      break;
  }
}

// The common end of a mouse click, a button pressed by key and Return in an entry. A control
// without a handler does nothing.
void FormWindow::on_clicked(Control& control) {
  if (control.on_click) control.on_click();
}

void FormWindow::on_paint() {
  PAINTSTRUCT paint;
  const HDC dc = BeginPaint(hwnd(), &paint);
  if (dc == nullptr) return;
  RECT client;
  GetClientRect(hwnd(), &client);
  FillRect(dc, &client, theme_.brush(view::BG));
  const int line = std::max(1, layout::scale(1, dpi_));
  const HWND focused = GetFocus();
  // Panels are painted in the order they were added, so an inner panel, added after the one around
  // it, lies on top.
  for (const Panel& panel : panels_) {
    const layout::Rect& r = panel.box->rect;
    if (r.width <= 0 || r.height <= 0) continue;
    RECT area = to_rect(r);
    FillRect(dc, &area, theme_.brush(panel.bg));
    // The focus border wins over the panel's own border.
    const bool has_focus = panel.focus_of != nullptr && panel.focus_of->hwnd == focused;
    if (has_focus) {
      frame(dc, area, theme_.brush(view::ACCENT), line);
    } else if (panel.border) {
      frame(dc, area, theme_.brush(*panel.border), line);
    }
  }
  EndPaint(hwnd(), &paint);
}

// Windows asks this before a control paints itself. The text's background colour and the returned
// brush have to be the same ink, or the letters would stand in boxes. The brush belongs to the
// theme and must not be deleted by the caller. A read-only edit control asks with
// WM_CTLCOLORSTATIC, which is why the colours come from the control and not from the message.
LRESULT FormWindow::on_ctl_color(UINT message, WPARAM wparam, LPARAM lparam) {
  const Control* control = find(reinterpret_cast<HWND>(lparam));
  const HDC dc = reinterpret_cast<HDC>(wparam);
  const view::Ink fg = control != nullptr ? control->fg : view::TEXT;
  const view::Ink bg = control != nullptr ? control->bg : view::BG;
  if (control == nullptr && message == WM_CTLCOLORBTN)
    return Window::handle(message, wparam, lparam);
  SetTextColor(dc, theme_.color(fg));
  SetBkColor(dc, theme_.color(bg));
  return reinterpret_cast<LRESULT>(theme_.brush(bg));
}

void FormWindow::on_draw_item(const DRAWITEMSTRUCT& item) {
  const Control* control = find(item.hwndItem);
  if (control == nullptr) return;
  if (control->kind == Kind::Button) {
    draw_button(*control, item);
    return;
  }
  // Buttons and canvases are the two kinds created owner-drawn, so what is left here is a canvas.
  draw_canvas(*control, item.hDC, item.rcItem);
}

void FormWindow::draw_canvas(const Control& control, HDC dc, const RECT& area) {
  const int width = area.right - area.left;
  const int height = area.bottom - area.top;
  if (width <= 0 || height <= 0) return;
  // Drawn off screen and copied in one go, so a redrawn canvas never shows its bare background.
  MemoryDc buffer(dc);
  // Made to match the target's device context. A new memory context holds a one-pixel monochrome
  // bitmap, and one made to match that would lose the colours.
  Bitmap bitmap(CreateCompatibleBitmap(dc, width, height));
  if (buffer.get() == nullptr || !bitmap) {
    // Without a buffer the canvas is drawn directly, which may flicker but shows the same picture.
    FillRect(dc, &area, theme_.brush(control.bg));
    if (control.draw) control.draw(dc, area);
    return;
  }
  {
    // The inner block puts the old bitmap back before `bitmap` is freed, because GDI does not
    // delete a bitmap that is still selected. The buffer starts at 0, 0, so `draw` must go by the
    // area it is given.
    Selected selected(buffer.get(), bitmap.get());
    const RECT local{0, 0, width, height};
    FillRect(buffer.get(), &local, theme_.brush(control.bg));
    if (control.draw) control.draw(buffer.get(), local);
    BitBlt(dc, area.left, area.top, width, height, buffer.get(), 0, 0, SRCCOPY);
  }
}

void FormWindow::draw_button(const Control& control, const DRAWITEMSTRUCT& item) {
  const bool disabled = (item.itemState & ODS_DISABLED) != 0;
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  const COLORREF bg = theme_.color(control.bg, view::Surface::Button);
  const COLORREF fg = theme_.color(control.fg, view::Surface::Button);
  // A pressed button mixes the window's background into its face; a disabled one mixes the face
  // into its text.
  const COLORREF background = pressed ? blend(bg, theme_.color(view::BG), 80) : bg;
  FillRect(item.hDC, &item.rcItem, theme_.brush(background));
  // In high contrast a button is outlined: its face may be the window's own colour.
  if (theme_.high_contrast()) frame(item.hDC, item.rcItem, theme_.brush(fg), 1);
  const std::wstring text = widen(control.text);
  Selected font(item.hDC, theme_.font(control.font));
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, disabled ? blend(fg, bg, 110) : fg);
  RECT text_rect = item.rcItem;
  DrawTextW(item.hDC, text.c_str(), static_cast<int>(text.size()), &text_rect,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  // The focus mark: a frame in the text's colour, also after a click, so that the keyboard's
  // place is always visible.
  if ((item.itemState & ODS_FOCUS) != 0) {
    RECT mark = item.rcItem;
    const int inset = layout::scale(3, dpi_);
    InflateRect(&mark, -inset, -inset);
    frame(item.hDC, mark, theme_.brush(fg), std::max(1, layout::scale(1, dpi_)));
  }
}

void FormWindow::on_dpi_changed(int dpi, const RECT& suggested) {
  // Everything below scales by this value, so one that is not positive is replaced by 96, the
  // unscaled DPI.
  dpi_ = dpi > 0 ? dpi : 96;
  theme_.set_dpi(dpi_);
  for (const auto& control : controls_) {
    // The remembered sizes are in pixels of the old DPI. They go before the layout, and the theme
    // already has the new DPI, so the control receives a font of the new size.
    control->measured.clear();
    SendMessageW(control->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(theme_.font(control->font)),
                 TRUE);
  }
  // The system's suggestion keeps the size in 96-DPI units, which may not fit the new monitor.
  const layout::Rect placed =
      layout::keep_inside({suggested.left, suggested.top, suggested.right - suggested.left,
                           suggested.bottom - suggested.top},
                          work_area(&suggested));
  SetWindowPos(hwnd(), nullptr, placed.x, placed.y, placed.width, placed.height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  // The move above lays out through WM_SIZE if the size changed. This call covers a window whose
  // size stayed the same while its fonts did not.
  relayout();
  InvalidateRect(hwnd(), nullptr, TRUE);
}

// ---- the entry's caret --------------------------------------------------------------------------

namespace {

// The state is a property of the entry's window, as the procedures here are static and have no
// object to keep it in. Its presence is what counts, not its value.
bool caret_at_rest(HWND entry) {
  return GetPropW(entry, CARET_AT_REST) != nullptr;
}

// The caret where the entry put it, drawn steady: inverted like the system's own caret, one line
// of the entry's font high.
void draw_resting_caret(HWND entry, HDC dc) {
  POINT at{};
  // Gives the caret's place in client coordinates, also while the caret is hidden.
  if (!GetCaretPos(&at)) return;
  const auto font = reinterpret_cast<HFONT>(SendMessageW(entry, WM_GETFONT, 0, 0));
  Selected selected(dc, font != nullptr ? static_cast<HGDIOBJ>(font) : GetStockObject(SYSTEM_FONT));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  int width = 1;
  SystemParametersInfoW(SPI_GETCARETWIDTH, 0, &width, 0);
  PatBlt(dc, at.x, at.y, std::max(width, 1), static_cast<int>(metrics.tmHeight), DSTINVERT);
}

// Any input (or the focus arriving) wakes the caret: blinking again, and at rest again after
// CARET_REST_AFTER_MS without input.
void wake_caret(HWND entry) {
  // ShowCaret has to answer exactly one HideCaret, because Windows counts the hides. The property
  // keeps the two in pairs.
  if (caret_at_rest(entry)) {
    RemovePropW(entry, CARET_AT_REST);
    // The steady line goes with a repaint; the system's caret takes over.
    InvalidateRect(entry, nullptr, FALSE);
    ShowCaret(entry);
  }
  // Setting a timer with an id in use restarts it, so the five seconds count from the latest
  // input.
  SetTimer(entry, CARET_REST_TIMER, CARET_REST_AFTER_MS, nullptr);
}

void rest_caret(HWND entry) {
  // Windows timers repeat; this one is wanted once per pause in the input.
  KillTimer(entry, CARET_REST_TIMER);
  // An entry without the focus has no caret to hide, and hiding a resting one again would need a
  // second ShowCaret to undo.
  if (caret_at_rest(entry) || GetFocus() != entry) return;
  SetPropW(entry, CARET_AT_REST, reinterpret_cast<HANDLE>(1));
  HideCaret(entry);
  InvalidateRect(entry, nullptr, FALSE);
}

}  // namespace

LRESULT FormWindow::entry_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_TIMER:
      // The edit control may run timers of its own, and these must still reach it.
      if (wparam != CARET_REST_TIMER) break;
      rest_caret(window);
      return 0;
    case WM_PAINT:
      if (caret_at_rest(window)) {
        // The entry paints its text; the steady caret goes on top.
        const LRESULT result = call_next(window, message, wparam, lparam);
        // Asked again because the entry has run its own code in between.
        if (caret_at_rest(window) && GetFocus() == window) {
          if (const HDC dc = GetDC(window)) {
            draw_resting_caret(window, dc);
            ReleaseDC(window, dc);
          }
        }
        return result;
      }
      break;
    case WM_KILLFOCUS:
      // The entry destroys its caret: nothing blinks until the focus comes back.
      KillTimer(window, CARET_REST_TIMER);
      // The mark is dropped without a ShowCaret: the hidden caret is gone, and the next focus
      // creates a new one.
      RemovePropW(window, CARET_AT_REST);
      break;
    case WM_NCDESTROY:
      // The last message the window gets, so the timer and the property are cleared up here for an
      // entry destroyed while resting.
      KillTimer(window, CARET_REST_TIMER);
      RemovePropW(window, CARET_AT_REST);
      break;
    default:
      break;
  }
  // What counts as input: the focus arriving, keys, the mouse (a mere move over the entry too) and
  // text composed in an input method.
  const bool input = message == WM_SETFOCUS || (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
                     (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
                     message == WM_IME_COMPOSITION;
  if (input && caret_at_rest(window)) {
    // Woken before the entry handles the input, so that its caret shows where the input goes.
    wake_caret(window);
  }
  const LRESULT result = call_next(window, message, wparam, lparam);
  // Starts the pause again after the entry has dealt with the input, since on WM_SETFOCUS the
  // caret does not exist before that. Input that moved the focus elsewhere starts nothing.
  if (input && GetFocus() == window) wake_caret(window);
  return result;
}

// ---- what a screen reader is told ---------------------------------------------------------------

std::optional<FormWindow::Announcement> FormWindow::announcement(HWND window) {
  // Finds the form from the control's window, as the procedures are static. Null when the parent
  // is not a form.
  auto* form = dynamic_cast<FormWindow*>(Window::from(GetParent(window)));
  const Control* control = form != nullptr ? form->find(window) : nullptr;
  if (control == nullptr) return std::nullopt;
  switch (control->kind) {
    case Kind::Button:
      return Announcement{ROLE_SYSTEM_PUSHBUTTON, control->text};
    case Kind::CheckBox:
      return Announcement{ROLE_SYSTEM_CHECKBUTTON, control->text};
    case Kind::Entry:
      // The label's text is read at each request, so a label changed by set_text is announced with
      // its new words.
      return Announcement{ROLE_SYSTEM_TEXT,
                          control->labelled_by != nullptr ? control->labelled_by->text : ""};
    case Kind::Canvas:
      return Announcement{ROLE_SYSTEM_GRAPHIC, control->spoken};
    case Kind::Label:
      break;
  }
  return Announcement{ROLE_SYSTEM_STATICTEXT, control->text};
}

// Hooked into each control by add_control. When there is no answer for the object asked about, the
// message goes on and the control replies itself.
LRESULT FormWindow::accessible_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_GETOBJECT) {
    if (const auto said = announcement(window)) {
      if (const auto answer =
              answer_get_object(window, wparam, lparam, said->role, widen(said->name))) {
        return *answer;
      }
    }
  }
  return call_next(window, message, wparam, lparam);
}

// ---- the check box ------------------------------------------------------------------------------

LRESULT FormWindow::check_box_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND:
      // paint_check_box covers the whole control, so erasing first would just flicker.
      return 1;
    case WM_PAINT: {
      auto* form = dynamic_cast<FormWindow*>(Window::from(GetParent(window)));
      const Control* control = form != nullptr ? form->find(window) : nullptr;
      if (control == nullptr) break;
      PAINTSTRUCT paint;
      const HDC dc = BeginPaint(window, &paint);
      if (dc != nullptr) {
        form->paint_check_box(*control, dc);
        EndPaint(window, &paint);
      }
      return 0;
    }
    default:
      break;
  }
  // The system acts first, so the state is already the new one when the repaint reads it.
  // BM_GETCHECK, which the painting sends, must stay out of the list below, or each repaint would
  // ask for another.
  const LRESULT result = call_next(window, message, wparam, lparam);
  // The system draws these changes at once, in its own colours: paint over them.
  constexpr UINT REDRAWN_BY_THE_SYSTEM[] = {
      BM_SETCHECK, BM_SETSTATE,    BM_CLICK,     WM_SETFOCUS, WM_KILLFOCUS, WM_ENABLE,
      WM_SETTEXT,  WM_LBUTTONDOWN, WM_LBUTTONUP, WM_KEYDOWN,  WM_KEYUP,     WM_UPDATEUISTATE};
  if (std::find(std::begin(REDRAWN_BY_THE_SYSTEM), std::end(REDRAWN_BY_THE_SYSTEM), message) !=
      std::end(REDRAWN_BY_THE_SYSTEM)) {
    InvalidateRect(window, nullptr, FALSE);
  }
  return result;
}

void FormWindow::paint_check_box(const Control& control, HDC dc) {
  RECT area{};
  GetClientRect(control.hwnd, &area);
  FillRect(dc, &area, theme_.brush(control.bg));
  const bool checked = SendMessageW(control.hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
  const bool focused = GetFocus() == control.hwnd;
  const int side = layout::scale(CHECK_SQUARE, dpi_);
  const int line = std::max(1, layout::scale(1, dpi_));
  // Centres the square: in a control 22 pixels high a side of 14 leaves 4 above and 4 below.
  const int top = (area.bottom - side) / 2;
  RECT square{0, top, side, top + side};
  FillRect(dc, &square, theme_.brush(checked ? view::ACCENT : view::PANEL));
  frame(dc, square, theme_.brush(focused || checked ? view::ACCENT : view::MUTED), line);
  if (checked) {
    // The tick, in the colour of text on the accent.
    Pen pen(CreatePen(PS_SOLID, std::max(2, layout::scale(2, dpi_)),
                      theme_.color(view::ON_ACCENT, view::Surface::Button)));
    Selected selected_pen(dc, pen.get());
    // The corners are given in fourteenths of the side, so the tick scales with the square. At 96
    // DPI they are (3, 7), (6, 10) and (11, 4) from its top left corner.
    const POINT tick[] = {{square.left + side * 3 / 14, square.top + side * 7 / 14},
                          {square.left + side * 6 / 14, square.top + side * 10 / 14},
                          {square.left + side * 11 / 14, square.top + side * 4 / 14}};
    Polyline(dc, tick, 3);
  }
  RECT text_area{side + layout::scale(CHECK_GAP, dpi_), 0, area.right, area.bottom};
  Selected font(dc, theme_.font(control.font));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, theme_.color(control.fg));
  const std::wstring text = widen(control.text);
  // DT_CALCRECT overwrites the rectangle it is given, so the text is measured on a copy and
  // text_area remains whole for the drawing.
  RECT measured = text_area;
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &measured,
            DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &text_area,
            DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  // The text is centred, so its lower edge lies at half the sum of the two heights: 22 and 15 give
  // 18, and one line more puts the mark at 19, within the extra height measure_text reserves.
  if (focused) {
    // Under the text, in the accent colour: the focus mark.
    const int baseline = (area.bottom + (measured.bottom - measured.top)) / 2 + line;
    // Ends with the text, or at the control's edge where the text is cut off.
    RECT underline{text_area.left, baseline, std::min<LONG>(measured.right, area.right),
                   baseline + line};
    FillRect(dc, &underline, theme_.brush(view::ACCENT));
  }
}

}  // namespace corvane_skyloom::ui
