// The interface's one toolkit: the base of every window of the program (the main window, the
// diagnostics and settings windows). A window on the dark background with labels, flat buttons,
// entries, a check box in the palette's colours, owner-drawn canvases and panels (cards), stacked
// by a layout box; its own fonts and brushes for its DPI; the dark title bar; and the keyboard: Tab
// and Shift+Tab move through the controls in reading order with a visible focus mark, Return and
// Space press the focused button, Return in an entry runs its action, Escape closes a window that
// asks for it.
//
// A view taller than the window can be on its monitor's work area scrolls: by the scroll bar, the
// mouse wheel and the keyboard (a control that takes the focus is scrolled into view). Neither a
// window nor its least size ever reaches past the work area, also after a move to a monitor of
// another scale.
//
// Work is done only for what changed: setting a control's text to the text it already shows does
// nothing; a new text repaints that control alone and lays the window out again only when its size
// changes; a part shown or hidden lays it out once, at update_layout().
//
// Every window is created with the host's Toolkit (toolkit.h), which keeps the windows opened with
// `open` alive: closing one by the title bar's button (or its owner going) lets it go once its
// messages are done.
//
//   auto window = std::make_shared<MyWindow>(...);
//   window->build(toolkit, owner);         // a subclass's own, calls create_form() first
//   FormWindow::open(window);              // shown; lives until the user closes it
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/layout.h"
#include "corvane_skyloom/ui/theme.h"
#include "corvane_skyloom/ui/toolkit.h"
#include "corvane_skyloom/ui/window.h"
#include "corvane_skyloom/view.h"

namespace corvane_skyloom::ui {

// A window's text (a control's), as UTF-8.
std::string window_text(HWND window);

class FormWindow : public Window {
 public:
  FormWindow() = default;
  ~FormWindow() override;

  // Shows the window, gives its first control the focus and has the toolkit it was created with
  // keep the window until it is destroyed.
  static void open(const std::shared_ptr<FormWindow>& window);

  // The keyboard of every toolkit window, from the message loop before a message is translated.
  // True when the message has been handled and must be neither translated nor dispatched.
  static bool route_keyboard(const MSG& message);

  // What a screen reader is told of a control of a toolkit window: its role (ROLE_SYSTEM_*) and
  // name; nullopt for any other window.
  struct Announcement {
    long role = 0;
    std::string name;
  };
  static std::optional<Announcement> announcement(HWND control);

  // Whether the window still exists (the user has not closed it).
  bool alive() const { return hwnd() != nullptr; }

 protected:
  enum class Kind { Label, Button, Entry, CheckBox, Canvas };
  struct Control {
    Kind kind = Kind::Label;
    HWND hwnd = nullptr;
    view::Font font = view::DEFAULT_FONT;
    view::Ink fg = view::TEXT;
    view::Ink bg = view::BG;
    // Labels: lines broken at this many 96-DPI units (0: only where the window ends them).
    int wrap = 0;
    // At least this many "0" characters wide.
    int chars = 0;
    layout::Margins insets;
    // A button's press; Return in an entry.
    std::function<void()> on_click;
    // A size of its own, instead of its text's.
    std::function<layout::Size(int max_width)> measure;
    // Canvases: draws the content into the rectangle given (the background is filled; the drawing
    // goes to an off-screen bitmap, so the rectangle's origin is not the control's).
    std::function<void(HDC dc, const RECT& area)> draw;
    // What a screen reader is told of a canvas (a text equivalent of the drawing).
    std::string spoken;
    // An entry's label: a screen reader names the entry by it.
    const Control* labelled_by = nullptr;
    // Where it is placed; for an entry, `frame` is the panel around it.
    layout::Box* box = nullptr;
    layout::Box* frame = nullptr;

    // The toolkit's own record of what is on screen.
    std::string text;
    std::map<int, layout::Size> measured;
    layout::Rect placed;
  };

  struct FormStyle {
    // Client size in 96-DPI units, never more than the screen's work area.
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    HWND owner = nullptr;
    // A taskbar button of its own, even while owned.
    bool taskbar_button = true;
    bool escape_closes = true;
  };

  // Creates the window, not yet shown, with `toolkit`, which must outlive it. Throws
  // std::system_error.
  void create_form(Toolkit& toolkit, const wchar_t* class_name, std::string_view title,
                   const FormStyle& style);

  // The toolkit the window was created with (create_form).
  Toolkit& toolkit() const { return *toolkit_; }

  layout::Box& root() { return root_; }
  const layout::Box& root() const { return root_; }
  int dpi() const { return dpi_; }
  Theme& theme() { return theme_; }

  // A secondary window's heading at the top of `parent`, in the house's margins.
  Control& add_heading(layout::Box& parent, std::string_view text);
  Control& add_label(layout::Box& parent, std::string_view text, view::Font font, view::Ink fg,
                     view::Ink bg, int wrap = 0);
  Control& add_button(layout::Box& parent, std::string_view text, view::Font font, view::Ink fg,
                      view::Ink bg, layout::Margins insets, std::function<void()> on_click);
  // An edit control (`style`: ES_* flags) in a panel of the entry colour whose border shows the
  // focus; the panel is `frame`, placed in `parent`. `on_return` runs on Return (may be empty).
  Control& add_entry(layout::Box& parent, DWORD style, view::Font font, int chars,
                     std::function<void()> on_return);
  // The system's check box (its state, keys and accessibility), painted in the palette's colours.
  Control& add_check_box(layout::Box& parent, std::string_view text, view::Font font, view::Ink fg,
                         view::Ink bg);
  // An area `width` by `height` 96-DPI units that `draw` paints, on `bg`.
  Control& add_canvas(layout::Box& parent, int width, int height, view::Ink bg,
                      std::function<void(HDC dc, const RECT& area)> draw);
  // A box filled with `bg` behind its children, with a one-pixel border when `border` is given.
  layout::Box& add_panel(layout::Box& parent, view::Ink bg,
                         std::optional<view::Ink> border = std::nullopt);
  // A card: a bordered panel with the title in capitals; returns the inner box to fill.
  layout::Box& add_card(layout::Box& parent, std::string_view title);

  // The control's text as the user left it (entries), or as last set.
  std::string text_of(const Control& control) const;
  void set_text(Control& control, std::string_view text);
  void set_color(Control& control, view::Ink fg);
  void set_visible(layout::Box& box, bool visible);
  // Repaints the control (a canvas whose content changed).
  void invalidate(const Control& control);
  // Lays the window out again if something since the last time may have changed a size.
  void update_layout();
  // Lays the window out now.
  void relayout();

  // Gives `control` the keyboard focus (now when the window is active, else when it is next
  // activated).
  void focus(const Control& control);
  // The control to focus when the window opens; the first in reading order by default.
  virtual const Control* first_focus() const;

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) override;
  // A button's press or a check box's click; `control` is the one it came from.
  virtual void on_clicked(Control& control);
  // Lets a window change its own size before it is laid out (the main window grows to fit).
  virtual void fit_client(RECT& client);

 private:
  struct Panel {
    layout::Box* box = nullptr;
    view::Ink bg = view::BG;
    std::optional<view::Ink> border;
    // Its border turns to the accent colour while this control has the focus.
    const Control* focus_of = nullptr;
    layout::Rect painted;
  };

  static std::unique_ptr<Control> make_control(Kind kind, view::Font font, view::Ink fg,
                                               view::Ink bg);
  Control& add_control(layout::Box& parent, std::unique_ptr<Control> control,
                       const wchar_t* window_class, std::string_view text, DWORD style);
  layout::Size measure_control(Control& control, int max_width) const;
  layout::Size measure_text(const Control& control, int max_width) const;
  Control* find(HWND window) const;
  bool on_key(HWND target, WPARAM key, LPARAM flags);
  void move_focus(bool backward);
  std::vector<const Control*> focus_order() const;
  void on_paint();
  LRESULT on_ctl_color(UINT message, WPARAM wparam, LPARAM lparam);
  void on_draw_item(const DRAWITEMSTRUCT& item);
  void draw_button(const Control& control, const DRAWITEMSTRUCT& item);
  void draw_canvas(const Control& control, HDC dc, const RECT& area);
  void on_command(WPARAM wparam);
  void on_dpi_changed(int dpi, const RECT& suggested);
  // Shows the scroll bar when `content` pixels are more than the window's height; true when the
  // bar came or went (the client area's width changed).
  bool update_scroll_bar(int content, int page);
  void scroll_to(int offset);
  void on_vscroll(WPARAM request);
  void scroll_into_view(const Control& control);
  // The work area of the monitor the window is on (or the one `around` is on, when given), in
  // screen pixels.
  layout::Rect work_area(const RECT* around = nullptr) const;
  bool on_activate(bool active);
  bool apply_visibility(const layout::Box& box, bool parent_visible);
  void forget();
  // The controls' subclass procedures (subclass.h). The check box's paints the box.
  static LRESULT check_box_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // Every control's: tells a screen reader its role and name (accessible.h).
  static LRESULT accessible_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // Every entry's: its caret rests (stops blinking, stays shown) after a while without input.
  static LRESULT entry_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void paint_check_box(const Control& control, HDC dc);

  Toolkit* toolkit_ = nullptr;
  // Opened, and so kept by the toolkit until destroyed.
  bool kept_ = false;
  FormStyle style_;
  int dpi_ = 96;
  mutable Theme theme_{96};
  layout::Box root_ = layout::Box::column();
  std::vector<std::unique_ptr<Control>> controls_;
  std::map<HWND, Control*> by_window_;
  std::map<int, Control*> by_id_;
  std::map<const layout::Box*, Control*> by_box_;
  std::vector<Panel> panels_;
  int next_id_ = 100;
  bool layout_dirty_ = true;
  bool laying_out_ = false;
  // Pixels of the view above the window's top, and the view's whole height.
  int scroll_ = 0;
  int content_height_ = 0;
  HWND last_focus_ = nullptr;
};

}  // namespace corvane_skyloom::ui
