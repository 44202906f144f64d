// The base of the program's smaller windows (diagnostics, settings): a top-level window owned by
// the main window, on the dark background, with labels, flat buttons and native controls stacked
// by a layout box, its own fonts and brushes for its DPI, and the dark title bar.
//
// Such a window keeps itself alive: `open` puts it in a list of open windows, and closing it by
// the title bar's button (or its owner going) removes it once its messages are done.
//
//   auto window = std::make_shared<MyWindow>(...);
//   window->build(owner);                  // a subclass's own, calls create_form() first
//   FormWindow::open(window);              // shown; lives until the user closes it
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/layout.h"
#include "corvane_skyloom/ui/theme.h"
#include "corvane_skyloom/ui/window.h"
#include "corvane_skyloom/view.h"

namespace corvane_skyloom::ui {

class FormWindow : public Window {
 public:
  FormWindow() = default;
  ~FormWindow() override;

  // Shows the window and keeps it until it is destroyed.
  static void open(const std::shared_ptr<FormWindow>& window);
  // How many opened windows are still kept (for the interface's own checks).
  static std::size_t open_count();

  // Whether the window still exists (the user has not closed it).
  bool alive() const { return hwnd() != nullptr; }

 protected:
  enum class Kind { Label, Button, Native };
  struct Control {
    Kind kind = Kind::Label;
    HWND hwnd = nullptr;
    view::Font font = view::DEFAULT_FONT;
    std::string_view fg = view::TEXT;
    std::string_view bg = view::BG;
    int wrap = 0;
    // False: the system's own colours (a native check box).
    bool palette = true;
    layout::Margins insets;
    std::function<void()> on_click;
    // Native controls: their natural size at the window's DPI.
    std::function<layout::Size(int max_width)> measure;
    layout::Box* box = nullptr;
  };

  // Creates the window, `width` by `height` client units at 96 DPI, owned by `owner`. Throws
  // std::system_error.
  void create_form(const wchar_t* class_name, std::string_view title, int width, int height,
                   HWND owner);

  layout::Box& root() { return root_; }
  int dpi() const { return dpi_; }
  Theme& theme() { return theme_; }

  Control& add_label(layout::Box& parent, std::string_view text, view::Font font,
                     std::string_view fg, std::string_view bg, int wrap = 0);
  Control& add_button(layout::Box& parent, std::string_view text, view::Font font,
                      std::string_view fg, std::string_view bg, layout::Margins insets,
                      std::function<void()> on_click);
  // A control of a system class (an edit box, a check box). `palette` false leaves its colours
  // to the system. Throws std::system_error.
  Control& add_native(layout::Box& parent, const wchar_t* cls, std::string_view text, DWORD style,
                      view::Font font, std::string_view fg, std::string_view bg, bool palette,
                      std::function<layout::Size(int max_width)> measure);
  // A box filled with `bg` behind its children.
  layout::Box& add_panel(layout::Box& parent, std::string_view bg);

  void set_text(Control& control, std::string_view text);
  void relayout();

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) override;
  // A button's click or a native control's notification (BN_CLICKED) after the base has looked
  // at it; `control` is the one it came from.
  virtual void on_clicked(Control& control);

 private:
  Control& keep(std::unique_ptr<Control> control, layout::Box& parent, int id);
  layout::Size measure_text(const Control& control, int max_width) const;
  void on_paint();
  LRESULT on_ctl_color(UINT message, WPARAM wparam, LPARAM lparam);
  void on_draw_item(const DRAWITEMSTRUCT& item);
  void on_dpi_changed(int dpi, const RECT& suggested);
  void forget();

  int dpi_ = 96;
  Theme theme_{96};
  layout::Box root_ = layout::Box::column();
  std::vector<std::unique_ptr<Control>> controls_;
  std::map<HWND, Control*> by_window_;
  std::map<int, Control*> by_id_;
  std::vector<std::pair<layout::Box*, std::string_view>> panels_;
  int next_id_ = 100;
};

}  // namespace corvane_skyloom::ui
