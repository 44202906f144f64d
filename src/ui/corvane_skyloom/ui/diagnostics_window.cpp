#include "corvane_skyloom/ui/diagnostics_window.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/diagnostics.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/platform/win32/handle.h"
#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom::ui {

namespace {

using layout::Box;
using platform::win32::widen;

constexpr wchar_t CLASS_NAME[] = L"CorvaneSkyloomDiagnostics";
constexpr view::Font LINE_FONT{view::FONT_UI, 9};
constexpr view::Font REPORT_FONT{view::FONT_MONO, 9};

// Edit controls and the clipboard's text both end their lines with CR LF.
std::wstring with_crlf(std::string_view text) {
  const std::wstring wide = widen(text);
  std::wstring out;
  out.reserve(wide.size() + wide.size() / 32);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] == L'\n' && (i == 0 || wide[i - 1] != L'\r')) out += L'\r';
    out += wide[i];
  }
  return out;
}

// The clipboard, open for as long as this lives. Another program may hold it for a moment.
class OpenClipboardScope {
 public:
  explicit OpenClipboardScope(HWND owner) {
    for (int attempt = 0; attempt < 5 && !open_; ++attempt) {
      open_ = OpenClipboard(owner) != FALSE;
      if (!open_) Sleep(20);
    }
  }
  ~OpenClipboardScope() {
    if (open_) CloseClipboard();
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
  bool open() const { return open_; }

 private:
  bool open_ = false;
};

// Puts `text` on the clipboard as CF_UNICODETEXT; the system error text when it cannot.
std::optional<std::string> put_on_clipboard(HWND owner, const std::wstring& text) {
  const auto failure = [](const char* what) {
    return std::string(what) + ": " +
           std::system_category().message(static_cast<int>(GetLastError()));
  };
  OpenClipboardScope clipboard(owner);
  if (!clipboard.open()) return failure("OpenClipboard");
  if (!EmptyClipboard()) return failure("EmptyClipboard");
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory == nullptr) return failure("GlobalAlloc");
  void* locked = GlobalLock(memory);
  if (locked == nullptr) {
    GlobalFree(memory);
    return failure("GlobalLock");
  }
  std::memcpy(locked, text.c_str(), bytes);
  GlobalUnlock(memory);
  if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
    const auto error = failure("SetClipboardData");
    GlobalFree(memory);
    return error;
  }
  // The clipboard owns the memory now.
  return std::nullopt;
}

// The top of a line of an edit control, in its client area.
int line_top(HWND edit, int line) {
  const LRESULT first_char = SendMessageW(edit, EM_LINEINDEX, static_cast<WPARAM>(line), 0);
  if (first_char < 0) return 0;
  const LRESULT position = SendMessageW(edit, EM_POSFROMCHAR, static_cast<WPARAM>(first_char), 0);
  return static_cast<short>(HIWORD(position));
}

// Whether the first visible line starts left of the text's area: the box is scrolled sideways.
bool scrolled_sideways(HWND edit, int first_visible_line) {
  RECT area{};
  SendMessageW(edit, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&area));
  const LRESULT first_char =
      SendMessageW(edit, EM_LINEINDEX, static_cast<WPARAM>(first_visible_line), 0);
  if (first_char < 0) return false;
  const LRESULT position = SendMessageW(edit, EM_POSFROMCHAR, static_cast<WPARAM>(first_char), 0);
  return static_cast<short>(LOWORD(position)) < area.left;
}

// Marks the given lines of an edit control for painting, across the whole width of the box, in
// one region. The box does not wrap its lines, so they all stand one line height apart: two lines'
// places, asked of the box once, give every other one, and one region is one call to the window
// system where a rectangle for each line was one each.
void invalidate_lines(HWND edit, int first_visible_line, const std::vector<std::size_t>& lines) {
  const auto count = static_cast<int>(SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
  if (count < 2) {
    InvalidateRect(edit, nullptr, TRUE);
    return;
  }
  const int known = std::clamp(first_visible_line, 0, count - 2);
  const int top = line_top(edit, known);
  const int height = line_top(edit, known + 1) - top;
  RECT client{};
  GetClientRect(edit, &client);
  const platform::win32::Region bands(CreateRectRgn(0, 0, 0, 0));
  if (!bands || height <= 0) {
    InvalidateRect(edit, nullptr, TRUE);
    return;
  }
  for (const std::size_t line : lines) {
    const int band_top = top + (static_cast<int>(line) - known) * height;
    if (band_top + height <= client.top || band_top >= client.bottom) continue;  // out of sight
    const platform::win32::Region band(
        CreateRectRgn(client.left, band_top, client.right, band_top + height));
    if (band) CombineRgn(bands.get(), bands.get(), band.get(), RGN_OR);
  }
  InvalidateRgn(edit, bands.get(), TRUE);
}

}  // namespace

std::shared_ptr<DiagnosticsWindow> DiagnosticsWindow::open_new(Toolkit& toolkit, HWND owner,
                                                               ReportText report_text,
                                                               OpenFolder open_log_folder) {
  auto window =
      std::make_shared<DiagnosticsWindow>(std::move(report_text), std::move(open_log_folder));
  window->self_ = window;
  window->build(toolkit, owner);
  FormWindow::open(window);
  return window;
}

void DiagnosticsWindow::build(Toolkit& toolkit, HWND owner) {
  FormStyle style;
  style.width = WIDTH;
  style.height = HEIGHT;
  style.owner = owner;
  create_form(toolkit, CLASS_NAME, std::string(APP_NAME) + " diagnostics", style);
  Box& column = root();

  add_heading(column, HEADING);
  add_label(column, LINE, LINE_FONT, view::MUTED, view::BG).box->margin = {18, 18, 0, 0};

  // The box fills the window and takes all extra space; a few pixels of its own colour keep the
  // text off its edges.
  Control& box =
      add_entry(column, ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL | ES_AUTOVSCROLL | ES_NOHIDESEL,
                REPORT_FONT, 0, {});
  box.frame->margin = {18, 18, 12, 12};
  box.frame->padding = {6, 6, 4, 4};
  box.frame->stretch = true;
  box.frame->grow = true;
  box.measure = [this](int max_width) { return layout::Size{max_width, layout::scale(60, dpi())}; };
  box.box->stretch = true;
  box.box->grow = true;
  SendMessageW(box.hwnd, EM_SETLIMITTEXT, 0, 0);
  box_ = &box;
  // The window opens with a report in it.
  refresh();

  Box& row = column.add(Box::row());
  row.margin = {18, 18, 0, 14};
  row.stretch = true;
  add_button(row, "Copy report", view::DEFAULT_FONT, view::ON_ACCENT, view::ACCENT, {12, 12, 3, 3},
             [this] { copy_report(); });
  add_button(row, "Open log folder", view::DEFAULT_FONT, view::TEXT, view::PANEL, {12, 12, 3, 3},
             [this] { open_log_folder(); })
      .box->margin = {8, 8, 0, 0};
  relayout();
}

std::string DiagnosticsWindow::fresh_report() const {
  try {
    return report_text_();
  } catch (...) {
    return "Diagnostics report unavailable: " +
           logging_setup::redact(platform::describe_current_exception());
  }
}

void DiagnosticsWindow::refresh() {
  if (!alive() || box_ == nullptr) return;
  // Scheduled first, so that nothing below can end the chain.
  toolkit().loop().post_after(REFRESH_MS, [weak = self_] {
    if (const auto window = weak.lock()) window->refresh();
  });

  const std::string report = fresh_report();
  const diagnostics::BoxChange change = diagnostics::changed_lines(shown_, report);
  // An unchanged report leaves the box alone, so a selection the user is making survives.
  if (change.none()) return;
  const HWND edit = box_->hwnd;
  // Only the lines that changed are painted again, unless the box is scrolled sideways (a new
  // text starts at its left edge) or the number of lines changed.
  // Where the user has scrolled to and what is selected stay where they were.
  const auto first_line = static_cast<int>(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0));
  const bool whole = change.whole || scrolled_sideways(edit, first_line);
  DWORD selection_start = 0;
  DWORD selection_end = 0;
  SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&selection_start),
               reinterpret_cast<LPARAM>(&selection_end));
  // What was waiting to be painted before stays waiting.
  const platform::win32::Region pending(CreateRectRgn(0, 0, 0, 0));
  const bool had_pending = pending && GetUpdateRgn(edit, pending.get(), FALSE) > NULLREGION;
  SendMessageW(edit, WM_SETREDRAW, FALSE, 0);
  SetWindowTextW(edit, with_crlf(report).c_str());
  SendMessageW(edit, EM_SETSEL, selection_start, selection_end);
  SendMessageW(edit, EM_LINESCROLL, 0, first_line);
  SendMessageW(edit, WM_SETREDRAW, TRUE, 0);
  shown_ = report;
  if (whole) {
    InvalidateRect(edit, nullptr, TRUE);
    return;
  }
  // A new text marks the whole box (Wine does so even with redrawing off), yet the lines that
  // stayed show the same text at the same place: only the changed ones are painted.
  ValidateRect(edit, nullptr);
  if (had_pending) InvalidateRgn(edit, pending.get(), TRUE);
  invalidate_lines(edit, first_line, change.lines);
}

void DiagnosticsWindow::copy_report() {
  const auto failure = put_on_clipboard(hwnd(), with_crlf(fresh_report()));
  if (failure) {
    get_logger().warning("Could not copy the diagnostics report: %s", *failure);
    return;
  }
  get_logger().info("%s", COPIED);
}

void DiagnosticsWindow::open_log_folder() {
  if (open_log_folder_) open_log_folder_();
}

}  // namespace corvane_skyloom::ui
