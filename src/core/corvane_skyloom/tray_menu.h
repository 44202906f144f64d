// What the tray icon offers: its name, tooltip and seven menu items with the thread each action
// runs on, and the quiet notification shown once for each newly completed flight.
//
//   tray_menu::Actions actions;
//   actions.post = [this](std::function<void()> task) { post(std::move(task)); };
//   actions.show_window = [this] { show_window(); };          // on the interface loop
//   actions.open_diagnostics = [this] { open_diagnostics(); };  // on the interface loop
//   actions.open_settings = [this] { open_settings(); };        // on the interface loop
//   actions.open_corvane = [&app] { app.open_service(); };     // on the tray's thread
//   actions.quit = [&app] { app.quit(); };                      // on the tray's thread
//   options.menu = tray_menu::build(actions);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/platform/tray_icon.h"

namespace corvane_skyloom::tray_menu {

inline constexpr std::string_view ICON_NAME = "corvane-skyloom";
inline constexpr std::string_view TOOLTIP = APP_NAME;

inline constexpr std::string_view OPEN_APP = "Open Corvane Skyloom";
inline constexpr std::string_view OPEN_CORVANE = "Open Corvane";
inline constexpr std::string_view DIAGNOSTICS = "Diagnostics";
inline constexpr std::string_view SETTINGS = "Settings";
inline constexpr std::string_view CHECK_FOR_UPDATES = "Check for updates";
inline constexpr std::string_view RESTART_TO_UPDATE = "Restart to update";
inline constexpr std::string_view EXIT = "Exit";

struct Actions {
  // Queues a task on the interface loop; safe from any thread.
  std::function<void(std::function<void()>)> post;
  // Posted to the interface loop.
  std::function<void()> show_window;
  std::function<void()> open_diagnostics;
  std::function<void()> open_settings;
  std::function<void()> check_for_updates;
  std::function<void()> restart_to_update;
  // Run directly on the tray's thread.
  std::function<void()> open_corvane;
  std::function<void()> quit;
};

// The seven items in order; "Open Corvane Skyloom" is the default.
std::vector<platform::TrayMenuItem> build(const Actions& actions);

// The options for platform::create_tray_icon: name, tooltip, the arrowhead image and the menu.
platform::TrayIconOptions icon_options(const Actions& actions);

struct Notification {
  std::string title;
  std::string text;
  bool operator==(const Notification&) const = default;
};

// For a snapshot that reports a completed flight: title "Flight Complete — {short id}" and, when
// the snapshot holds that flight's landing, its report's text (landing_view::notification_text:
// rate, G and bounces). Without one, text "Landing verified" and a second line "Landing rate:
// {rate} fpm" with the rate as a whole number, or "Landing could not be verified" without a
// rate. Nothing otherwise, nor while the simulator's frames of the landing still come in.
std::optional<Notification> landing_notification(const Snapshot& snapshot);

// Decides when the landing notification is due: once each time a completed flight appears, not
// again while later snapshots keep reporting it. Feed it every snapshot taken from the engine's
// queue, not only the newest, so that a flight that follows another with the same display id is
// not missed. Interface thread only.
class LandingNotifier {
 public:
  std::optional<Notification> observe(const Snapshot& snapshot);
  // Whether `observe`, having seen `before`, makes nothing new of `after`: both report the same
  // completed flight and landing rate, or no completed flight. Any thread.
  static bool alike(const Snapshot& before, const Snapshot& after);

 private:
  std::optional<std::string> shown_;
};

}  // namespace corvane_skyloom::tray_menu
