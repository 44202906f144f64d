// The main window: the header, the pairing and status views and the footer. It draws what the
// application hands it and passes every press on to the application; the application host decides
// when it shows. It holds its toolkit form (widgets, painting, layout and keyboard are the form's).
//
//   MainWindow window(toolkit, app, *services.run_key, host_actions);
//   app.attach(&window);
//   window.show();
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_skyloom/application.h"
#include "corvane_skyloom/layout.h"
#include "corvane_skyloom/platform/run_key.h"
#include "corvane_skyloom/status_drawing.h"
#include "corvane_skyloom/ui/form_window.h"
#include "corvane_skyloom/view.h"

namespace corvane_skyloom::ui {

class MainWindow;

// The main window's toolkit form: the toolkit's building and drawing calls, open to the window
// that holds it, which also decides its messages, its growth and its first focus.
class MainForm final : public FormWindow {
 public:
  explicit MainForm(MainWindow& owner) : owner_(owner) {}
  ~MainForm() override;

  using FormWindow::Control;
  using FormWindow::FormStyle;

  using FormWindow::add_button;
  using FormWindow::add_canvas;
  using FormWindow::add_card;
  using FormWindow::add_entry;
  using FormWindow::add_label;
  using FormWindow::add_panel;
  using FormWindow::create_form;
  using FormWindow::dpi;
  using FormWindow::focus;
  using FormWindow::invalidate;
  using FormWindow::relayout;
  using FormWindow::root;
  using FormWindow::set_color;
  using FormWindow::set_text;
  using FormWindow::set_visible;
  using FormWindow::text_of;
  using FormWindow::theme;
  using FormWindow::update_layout;

  // The toolkit's own choice: the first control in reading order.
  const Control* reading_order_first() const { return FormWindow::first_focus(); }
  // Destroys the window now, while its owner still exists.
  void close() { destroy(); }

 private:
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) override;
  void fit_client(RECT& client) override;
  const Control* first_focus() const override;

  MainWindow& owner_;
};

class MainWindow final : public ApplicationWindow {
 public:
  inline static constexpr int WIDTH = 620;
  inline static constexpr int HEIGHT = 680;
  inline static constexpr int MIN_WIDTH = 560;
  inline static constexpr int MIN_HEIGHT = 620;
  // The system-menu item that ends the program while there is no tray icon to offer Exit.
  inline static constexpr UINT EXIT_COMMAND = 0x0110;

  // What the window hands back to the application host.
  struct HostActions {
    // The title bar's close button and "Minimise to tray".
    std::function<void()> hide_to_tray;
    // Windows ends the session.
    std::function<void()> end_session;
    // Explorer's TaskbarCreated broadcast: the notification area lost its icons. Only top-level
    // windows hear it, and the tray icon's own window is message-only.
    std::function<void()> shell_restarted;
  };

  // Creates the window, not yet shown; the windows it opens are the toolkit's. `toolkit`, `app`
  // and `run_key` must outlive it. Throws std::system_error.
  MainWindow(Toolkit& toolkit, Application& app, platform::RunKey& run_key, HostActions host);
  ~MainWindow() override;

  HWND hwnd() const { return form_.hwnd(); }

  // Restores and shows the window in front, with the focus where it was.
  void show();
  // Off the screen and the taskbar.
  void withdraw();
  // To the taskbar; before the window ever showed, without taking the focus.
  void minimise(bool shown_before);
  // Paints the window now, before a slow step.
  void paint_now();
  // Window-only mode: the system menu offers Exit.
  void offer_exit();
  // A new diagnostics or settings window owned by this one.
  void open_diagnostics();
  void open_settings();
  // The logbook's window, and the landing report of the completed flight's landing.
  void open_logbook();
  void open_landing_report();

  // ApplicationWindow
  void show_view(bool paired) override;
  void show_pairing(const view::PairingView& shown) override;
  void draw(const Snapshot& snapshot) override;
  bool confirm_unpair() override;
  void show_unpair_failure(const std::optional<std::string>& text) override;
  void show_update(const update_check::WindowLine& line) override;

 private:
  friend class MainForm;
  using Control = MainForm::Control;

  // The status view's widgets as the status drawing reaches them.
  class StatusControls final : public StatusWidgets {
   public:
    explicit StatusControls(MainWindow& window) : window_(window) {}
    void set_text(StatusField field, std::string_view text) override;
    void set_color(StatusField field, view::Ink color) override;
    void set_visible(StatusField field, bool visible) override;
    void set_dot(view::Ink color) override;
    void set_chart(const view::TouchdownChart& chart) override;

   private:
    MainWindow& window_;
  };

  std::optional<LRESULT> on_message(UINT message, WPARAM wparam, LPARAM lparam);
  void fit_client(RECT& client);
  const Control* first_focus() const;
  void on_size(WPARAM kind);

  void build();
  layout::Box& build_pairing(layout::Box& parent);
  layout::Box& build_main(layout::Box& parent);
  void pair();
  void draw_touchdown_chart(HDC dc, const RECT& area);

  Toolkit& toolkit_;
  Application& app_;
  platform::RunKey& run_key_;
  HostActions host_;
  MainForm form_{*this};
  UINT taskbar_created_ = 0;

  layout::Box* pair_frame_ = nullptr;
  layout::Box* main_frame_ = nullptr;

  Control* code_entry_ = nullptr;
  Control* pair_button_ = nullptr;
  Control* retry_button_ = nullptr;
  Control* pair_status_ = nullptr;
  Control* dot_ = nullptr;
  view::Ink dot_color_ = view::Ink::DotAmber;
  std::map<StatusField, Control*> status_labels_;
  layout::Box* complete_card_ = nullptr;
  Control* touchdown_chart_ = nullptr;
  view::TouchdownChart touchdown_shown_;
  std::optional<logbook::Entry> shown_landing_;
  Control* unpair_error_ = nullptr;
  layout::Box* update_row_ = nullptr;
  Control* update_text_ = nullptr;
  Control* restart_button_ = nullptr;
  StatusControls status_controls_{*this};
  StatusDrawing status_drawing_;
};

}  // namespace corvane_skyloom::ui
