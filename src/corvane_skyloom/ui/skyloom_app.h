// The desktop application: the main window with its header, pairing and status views and footer,
// the service client, the simulator source, the engine, and the queue that carries the engine's
// snapshots to the window. Created once on the interface thread, which then runs its loop.
//
//   auto app = std::make_unique<SkyloomApp>();   // builds everything, starts the engine if paired
//   app->run();                                   // until quit()
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/entry.h"
#include "corvane_skyloom/layout.h"
#include "corvane_skyloom/pairing.h"
#include "corvane_skyloom/platform/tray_icon.h"
#include "corvane_skyloom/sim.h"
#include "corvane_skyloom/tray_menu.h"
#include "corvane_skyloom/ui/theme.h"
#include "corvane_skyloom/ui/ui_loop.h"
#include "corvane_skyloom/ui/window.h"
#include "corvane_skyloom/view.h"

namespace corvane_skyloom {

class SkyloomApp final : public DesktopApplication, private ui::Window {
 public:
  inline static constexpr int WIDTH = 620;
  inline static constexpr int HEIGHT = 680;
  inline static constexpr int MIN_WIDTH = 560;
  inline static constexpr int MIN_HEIGHT = 620;
  inline static constexpr int FIRST_DRAIN_MS = 200;
  inline static constexpr int DRAIN_INTERVAL_MS = 400;
  // The system-menu item that ends the program while there is no tray icon to offer Exit.
  inline static constexpr UINT EXIT_COMMAND = 0x0110;
  // Set to anything but empty or "0", this environment variable keeps the tray icon away: the
  // program then runs window-only, as on a system without a notification area.
  inline static constexpr std::string_view NO_TRAY_ENV = "CORVANE_SKYLOOM_NO_TRAY";

  SkyloomApp();
  ~SkyloomApp() override;

  // DesktopApplication
  void run() override;
  void post(std::function<void()> task) override;
  void show_window() override;
  void hide_to_tray() override;
  void quit() override;

  void open_website();
  void pair();
  void _pair_done(const PairingOutcome& outcome);
  void unpair();
  void _drain();
  void _render(const Snapshot& snap);
  void open_diagnostics();
  void open_settings();

 private:
  enum class Kind { Label, Button, Entry };
  struct Widget {
    Kind kind = Kind::Label;
    HWND hwnd = nullptr;
    view::Font font = view::DEFAULT_FONT;
    std::string_view fg = view::TEXT;
    std::string_view bg = view::PANEL;
    int wrap = 0;
    int chars = 0;
    layout::Margins insets;
    std::function<void()> on_click;
    layout::Box* box = nullptr;
  };
  struct Panel {
    layout::Box* box;
    std::string_view bg;
    std::string_view border;
  };
  // The token, read by the engine's worker at every tick and written here.
  struct TokenCell {
    mutable std::mutex lock;
    std::optional<std::string> value;
    std::optional<std::string> get() const;
    void set(std::optional<std::string> token);
  };
  // Snapshots published by the engine, waiting for the pump.
  struct SnapshotQueue {
    std::mutex lock;
    std::deque<Snapshot> items;
    void push(const Snapshot& snap);
    // Every waiting snapshot, oldest first.
    std::deque<Snapshot> take_all();
  };

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) override;
  void on_paint();
  void on_command(WPARAM wparam, LPARAM lparam);
  LRESULT on_ctl_color(HDC dc, HWND control);
  void on_draw_item(const DRAWITEMSTRUCT& item);
  bool on_set_cursor(HWND under);
  void on_dpi_changed(int dpi, const RECT& suggested);
  void on_min_max_info(MINMAXINFO& info);
  bool on_activate(bool active);

  void _build();
  layout::Box& _card(layout::Box& parent, std::string_view title);
  layout::Box& _build_pairing(layout::Box& parent);
  layout::Box& _build_main(layout::Box& parent);
  void _show_correct_view();
  void _start_tray();
  void _notify_landing(const Snapshot& snap);

  // Creates the child window of `widget`, registers it and places it in `parent`.
  Widget& add_widget(layout::Box& parent, std::unique_ptr<Widget> widget,
                     const wchar_t* window_class, std::string_view text, DWORD style);
  Widget& add_label(layout::Box& parent, std::string_view text, view::Font font,
                    std::string_view fg, std::string_view bg, int wrap = 0, int chars = 0);
  Widget& add_button(layout::Box& parent, std::string_view text, view::Font font,
                     std::string_view fg, std::string_view bg, layout::Margins insets,
                     std::function<void()> on_click);
  layout::Box& add_panel(layout::Box& parent, std::string_view bg, std::string_view border);
  layout::Size measure(const Widget& widget, int max_width) const;
  void set_text(Widget& widget, std::string_view text);
  void set_color(Widget& widget, std::string_view fg);
  void apply_pairing(const view::PairingView& shown);
  void relayout();
  void grow_to_fit(RECT& client);
  void apply_visibility(const layout::Box& box, bool parent_visible);
  void apply_fonts();
  bool is_paired() const;

  std::shared_ptr<ui::UiLoop> loop_;
  int dpi_ = 96;
  mutable ui::Theme theme_{96};
  ui::Icon icon_large_;
  ui::Icon icon_small_;

  std::shared_ptr<TokenCell> token_ = std::make_shared<TokenCell>();
  std::shared_ptr<SkyloomApi> api_;
  std::shared_ptr<sim::SimSource> sim_;
  std::shared_ptr<SnapshotQueue> updates_ = std::make_shared<SnapshotQueue>();
  std::unique_ptr<SkyloomEngine> engine_;
  // The tray icon; absent in window-only mode. Set once during construction, read afterwards
  // (also on the icon's own thread, by quit()).
  std::unique_ptr<platform::TrayIcon> tray_;
  tray_menu::LandingNotifier landing_;

  layout::Box root_ = layout::Box::column();
  layout::Box* body_ = nullptr;
  layout::Box* pair_frame_ = nullptr;
  layout::Box* main_frame_ = nullptr;
  std::vector<std::unique_ptr<Widget>> widgets_;
  std::map<HWND, Widget*> by_window_;
  std::map<const layout::Box*, Widget*> by_box_;
  std::map<int, Widget*> by_id_;
  std::vector<Panel> panels_;
  int next_id_ = 100;

  Widget* code_entry_ = nullptr;
  Widget* pair_button_ = nullptr;
  Widget* retry_button_ = nullptr;
  Widget* pair_status_ = nullptr;
  layout::Box* dot_ = nullptr;
  std::string_view dot_color_ = "#fbbf24";
  Widget* state_label_ = nullptr;
  Widget* msg_label_ = nullptr;
  Widget* sim_label_ = nullptr;
  Widget* api_label_ = nullptr;
  std::map<std::string, Widget*> flight_labels_;
  Widget* no_flight_ = nullptr;
  Widget* tele_text_ = nullptr;
  Widget* counter_ = nullptr;
  layout::Box* complete_card_ = nullptr;
  Widget* complete_label_ = nullptr;

  bool pairing_running_ = false;
  bool shown_once_ = false;
  HWND focus_ = nullptr;
};

}  // namespace corvane_skyloom
