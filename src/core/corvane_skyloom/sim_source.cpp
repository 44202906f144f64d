/*
 * Keeps the last failure text under its own mutex, apart from the lock a source holds while
 * reading.
 */
#include "corvane_skyloom/sim_source.h"

namespace corvane_skyloom::sim {

std::optional<std::string> SimSource::last_error() const {
  std::lock_guard guard(error_lock_);
  // The returned copy is made before the guard unlocks.
  return last_error_;
}

void SimSource::set_last_error(std::optional<std::string> text) {
  std::lock_guard guard(error_lock_);
  last_error_ = std::move(text);
}

}  // namespace corvane_skyloom::sim
