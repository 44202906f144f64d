// What every toolkit window is built with, made once by the application host and handed down to
// each window that opens another: the interface loop (work for the interface thread), the system's
// newer functions and installed fonts, and the windows opened with FormWindow::open, kept alive
// here until the user closes them (their objects go once their last message is done). Windows still
// open when this goes are closed with it.
//
//   auto loop = UiLoop::create();
//   Toolkit toolkit(loop);
//   SettingsWindow::open_new(toolkit, main_window, token, run_key);
//   toolkit.loop().post_after(1000, [] { ... });
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "corvane_skyloom/ui/theme.h"
#include "corvane_skyloom/ui/ui_loop.h"
#include "corvane_skyloom/ui/window.h"

namespace corvane_skyloom::ui {

class FormWindow;

class Toolkit {
 public:
  // Interface thread, as everything below but loop()'s posting.
  explicit Toolkit(std::shared_ptr<UiLoop> loop);
  ~Toolkit();
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  UiLoop& loop() const { return *loop_; }
  const SystemFunctions& system() const { return system_; }
  const InstalledFonts& fonts() const { return fonts_; }
  // How many opened windows are kept (the user has not closed them, or their objects have not
  // gone yet).
  std::size_t open_window_count() const { return kept_ ? kept_->size() : 0; }

 private:
  friend class FormWindow;
  using Kept = std::vector<std::shared_ptr<FormWindow>>;

  void keep(const std::shared_ptr<FormWindow>& window);
  // Lets `window` go once its messages are done: its procedure is still running.
  void release(const FormWindow* window);

  std::shared_ptr<UiLoop> loop_;
  SystemFunctions system_;
  InstalledFonts fonts_;
  // Shared only with the releases posted to the loop, which find it gone once this is.
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

}  // namespace corvane_skyloom::ui
