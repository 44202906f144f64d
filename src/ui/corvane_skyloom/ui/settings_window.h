// The settings window: which device is paired, which service address is in use, and the
// start-with-Windows check box, which after every click shows the Run key's real state read back,
// and the update-check switch (greyed out when an administrator's policy turned checks off).
// Every call opens a further window with the state read at its own opening.
//
//   SettingsWindow::open_new(toolkit, main_window, token, *services.run_key);
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "corvane_skyloom/platform/run_key.h"
#include "corvane_skyloom/ui/form_window.h"

namespace corvane_skyloom::ui {

class SettingsWindow final : public FormWindow {
 public:
  // Builds and shows a new window owned by `owner`. Throws std::system_error when the window
  // cannot be created.
  // `key` must outlive the window.
  static std::shared_ptr<SettingsWindow> open_new(Toolkit& toolkit, HWND owner,
                                                  const std::optional<std::string>& token,
                                                  platform::RunKey& key,
                                                  bool updates_off_by_policy = false);

  explicit SettingsWindow(platform::RunKey& key, bool updates_off_by_policy = false)
      : key_(key), updates_off_by_policy_(updates_off_by_policy) {}

 protected:
  void on_clicked(Control& control) override;

 private:
  void build(Toolkit& toolkit, HWND owner, const std::optional<std::string>& token);
  void toggle();

  platform::RunKey& key_;
  Control* check_ = nullptr;
  Control* status_ = nullptr;
  bool updates_off_by_policy_ = false;
  Control* updates_check_ = nullptr;
};

}  // namespace corvane_skyloom::ui
