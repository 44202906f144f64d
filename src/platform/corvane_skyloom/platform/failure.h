// What went wrong, in words, and the guard that keeps a failure inside the thread entry, window
// procedure or posted task where it happened.
//
//   catch (...) { status = "Internal error: " + platform::describe_current_exception(); }
//   platform::run_guarded(log, [&] { task(); }, "Unexpected error in a posted task: %s");
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_skyloom/platform/log_sink.h"

namespace corvane_skyloom::platform {

// The text of the exception being handled: its what() for a std::exception, "unknown error" for
// anything else (and when none is being handled).
std::string describe_current_exception() noexcept;

// The same for a stored exception.
std::string describe(const std::exception_ptr& error) noexcept;

// Runs `work`; a failure is logged as ERROR with its trace, through `format` with `leading`
// followed by the failure's text for its "%s"s, and goes no further. False when `work` failed.
template <typename Work, typename... Leading>
bool run_guarded(LogSink& log, Work&& work, LogFormat format, const Leading&... leading) noexcept {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (...) {
    log_exception(log, format, {std::string_view(leading)..., describe_current_exception()});
    return false;
  }
}

}  // namespace corvane_skyloom::platform
