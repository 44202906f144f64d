// An icon in the notification area (the tray) with a tooltip, an image and a menu. The icon runs
// on a thread of its own: its menu actions run there, so an action that touches the interface must
// post its work to the interface loop.
//
//   platform::TrayIconOptions options;
//   options.name = "corvane-skyloom";
//   options.tooltip = "Corvane Skyloom";
//   options.image = [](int pixels) { return tray_image::draw(pixels); };
//   options.menu = tray_menu::build(actions);
//   try {
//     tray = platform::create_tray_icon(std::move(options));
//   } catch (const platform::TrayUnavailable& error) {
//     log.info("Tray unavailable (%s); window-only mode", error.what());
//   }
//
// Windows only; elsewhere create_tray_icon always reports the tray unavailable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/platform/log_sink.h"

namespace corvane_skyloom::platform {

// Pixels in rows from the top, four bytes each: red, green, blue and alpha (not premultiplied).
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

struct TrayMenuItem {
  std::string text;
  // Runs on the tray's thread. Failures are caught and logged there.
  std::function<void()> action;
  // The item the icon itself runs when the user selects it (click or keyboard). One at most.
  bool is_default = false;
};

struct TrayIconOptions {
  // The internal name: the title of the icon's hidden window.
  std::string name;
  std::string tooltip;
  // Draws the image at `pixels` by `pixels`, the size the shell asks for at the current DPI. It is
  // asked again when the shell restarts or the DPI changes. Called on the tray's thread.
  std::function<RgbaImage(int pixels)> image;
  std::vector<TrayMenuItem> menu;
  // Runs on the tray's thread when the icon's window is asked to close by something other than
  // the program (another program's WM_CLOSE, taskkill without /F) or the session ends. Must not
  // wait for the interface thread.
  std::function<void()> on_close_request;
  // Where failures of the icon and its actions are logged; nowhere when unset. Must outlive the
  // icon.
  LogSink* log = nullptr;
};

// The system offers no tray: no notification area, no shell, or no desktop to make windows on.
class TrayUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TrayIcon {
 public:
  // Removes the icon and ends its thread (waiting for a running action, unless destroyed on the
  // tray's own thread).
  virtual ~TrayIcon() = default;

  // Shows a notification beside the icon that never takes the focus and waits while the user does
  // not want to be disturbed. Safe from any thread; dropped while the icon is not shown. Title and
  // text are cut to what the shell shows (48 and 200 characters).
  virtual void notify(std::string_view title, std::string_view text) = 0;

  // The shell's notification area started afresh (Explorer restarted, or the DPI changed) and
  // lost its icons: the icon is offered again. Safe from any thread. Whoever hears the shell's
  // broadcast calls it: a top-level window does, and the icon's own window is not one.
  virtual void shell_restarted() = 0;

  // Removes the icon and ends its loop. Safe from any thread, also from inside one of its own menu
  // actions (the loop ends once the action returns), and more than once.
  virtual void stop() = 0;
};

// Creates the icon, starts its thread and returns once the icon is shown, or once the shell has
// been asked and will show it when its notification area is back. Throws TrayUnavailable.
std::unique_ptr<TrayIcon> create_tray_icon(TrayIconOptions options);

}  // namespace corvane_skyloom::platform
