// The desktop application: the main window with its header, pairing and status views and footer,
// the service client, the simulator source, the engine, and the pump that carries the engine's
// snapshots to the window. Created once on the interface thread, which then runs its loop. The
// widgets, painting, measuring, layout and keyboard are the toolkit's (FormWindow); this file keeps
// what the main window does: its views, pairing and unpairing, the pump, the tray and the ways the
// program ends.
//
//   auto app = std::make_unique<SkyloomApp>();   // builds everything, starts the engine if paired
//   app->run();                                   // until quit()
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/entry.h"
#include "corvane_skyloom/layout.h"
#include "corvane_skyloom/pairing.h"
#include "corvane_skyloom/platform/tray_icon.h"
#include "corvane_skyloom/sim.h"
#include "corvane_skyloom/snapshot_pump.h"
#include "corvane_skyloom/status_drawing.h"
#include "corvane_skyloom/tray_menu.h"
#include "corvane_skyloom/ui/form_window.h"
#include "corvane_skyloom/ui/ui_loop.h"
#include "corvane_skyloom/view.h"

namespace corvane_skyloom {

class SkyloomApp final : public DesktopApplication, private ui::FormWindow {
 public:
  inline static constexpr int WIDTH = 620;
  inline static constexpr int HEIGHT = 680;
  inline static constexpr int MIN_WIDTH = 560;
  inline static constexpr int MIN_HEIGHT = 620;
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
  void set_session_end(std::function<void()> finish) override;

  void open_website();
  void pair();
  void unpair();
  void open_diagnostics();
  void open_settings();

 private:
  // The token, read by the engine's worker at every tick and written here.
  struct TokenCell {
    mutable std::mutex lock;
    std::optional<std::string> value;
    std::optional<std::string> get() const;
    void set(std::optional<std::string> token);
  };

  // The status view's widgets as the status drawing reaches them.
  class StatusControls final : public StatusWidgets {
   public:
    explicit StatusControls(SkyloomApp& app) : app_(app) {}
    void set_text(StatusField field, std::string_view text) override;
    void set_color(StatusField field, view::Ink color) override;
    void set_visible(StatusField field, bool visible) override;
    void set_dot(view::Ink color) override;
    void set_chart(const view::TouchdownChart& chart) override;

   private:
    SkyloomApp& app_;
  };

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) override;
  void fit_client(RECT& client) override;
  const Control* first_focus() const override;
  void on_size(WPARAM kind);

  void build();
  layout::Box& build_pairing(layout::Box& parent);
  layout::Box& build_main(layout::Box& parent);
  void show_correct_view();
  // Creates the tray icon the first time it is called; later calls do nothing.
  void start_tray();
  void close_tray();
  void pair_done(const PairingOutcome& outcome);
  void apply_pairing(const view::PairingView& shown);
  void render(const Snapshot& snap);
  void draw_touchdown_chart(HDC dc, const RECT& area);
  void notify_landing(const Snapshot& snap);
  void end_session();
  bool is_paired() const;

  std::shared_ptr<ui::UiLoop> loop_;
  std::shared_ptr<TokenCell> token_ = std::make_shared<TokenCell>();
  std::shared_ptr<SkyloomApi> api_;
  std::shared_ptr<sim::SimSource> sim_;
  std::shared_ptr<SnapshotPump> pump_;
  std::unique_ptr<SkyloomEngine> engine_;
  // The tray icon; absent in window-only mode. Written once during construction; the icon's menu
  // actions wait for `tray_published_` before they run, so quit() on the icon's thread reads it
  // only after that.
  std::unique_ptr<platform::TrayIcon> tray_;
  std::shared_future<void> tray_published_;
  tray_menu::LandingNotifier landing_;
  std::atomic<bool> quitting_{false};
  bool session_ended_ = false;
  std::function<void()> session_end_;

  layout::Box* body_ = nullptr;
  layout::Box* pair_frame_ = nullptr;
  layout::Box* main_frame_ = nullptr;

  Control* code_entry_ = nullptr;
  Control* pair_button_ = nullptr;
  Control* retry_button_ = nullptr;
  Control* pair_status_ = nullptr;
  Control* dot_ = nullptr;
  view::Ink dot_color_ = view::Ink::DotAmber;
  std::map<StatusField, Control*> status_labels_;
  Control* no_flight_ = nullptr;
  layout::Box* complete_card_ = nullptr;
  Control* touchdown_chart_ = nullptr;
  view::TouchdownChart touchdown_shown_;
  Control* unpair_error_ = nullptr;
  StatusControls status_controls_{*this};
  StatusDrawing status_drawing_;

  bool pairing_running_ = false;
  bool shown_once_ = false;
  bool tray_started_ = false;
};

}  // namespace corvane_skyloom
