#include "corvane_skyloom/ui/toolkit.h"

#include <algorithm>
#include <utility>

#include "corvane_skyloom/ui/form_window.h"

namespace corvane_skyloom::ui {

Toolkit::Toolkit(std::shared_ptr<UiLoop> loop) : loop_(std::move(loop)) {}

Toolkit::~Toolkit() {
  // Taken out first: a window closed below reports its end to release(), which then finds
  // nothing kept.
  Kept windows = std::move(*kept_);
  kept_.reset();
  windows.clear();
}

void Toolkit::keep(const std::shared_ptr<FormWindow>& window) {
  if (kept_) kept_->push_back(window);
}

void Toolkit::release(const FormWindow* window) {
  if (!kept_) return;
  loop_->post([kept = std::weak_ptr<Kept>(kept_), window] {
    const auto windows = kept.lock();
    if (!windows) return;
    windows->erase(std::remove_if(windows->begin(), windows->end(),
                                  [window](const auto& one) { return one.get() == window; }),
                   windows->end());
  });
}

}  // namespace corvane_skyloom::ui
