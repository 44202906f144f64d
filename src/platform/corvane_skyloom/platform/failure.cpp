/*
 * Turns exceptions into text and passes log lines to a LogSink, letting no exception reach the
 * caller. The log functions share one helper that copies their arguments into strings; only the
 * error one also hands over the place it was called from.
 */
#include "corvane_skyloom/platform/failure.h"

namespace corvane_skyloom::platform {

namespace {

constexpr std::string_view UNKNOWN_ERROR = "unknown error";

class NoLog final : public LogSink {
 public:
  void write(LogLevel, std::string_view, const std::vector<std::string>&,
             const std::source_location*) noexcept override {}
};

void write_to(LogSink& log, LogLevel level, const LogFormat& format,
              std::initializer_list<std::string_view> args,
              const std::source_location* caught_at) noexcept {
  try {
    log.write(level, format.text, std::vector<std::string>(args.begin(), args.end()), caught_at);
  } catch (...) {
    // Only the copy of the arguments can fail here: the line is lost, the caller goes on.
  }
}

}  // namespace

LogSink& no_log() noexcept {
  // Built on the first call, so it is ready even during static initialization.
  static NoLog none;
  return none;
}

void log_info(LogSink& log, LogFormat format,
              std::initializer_list<std::string_view> args) noexcept {
  write_to(log, LogLevel::Info, format, args, nullptr);
}

void log_warning(LogSink& log, LogFormat format,
                 std::initializer_list<std::string_view> args) noexcept {
  write_to(log, LogLevel::Warning, format, args, nullptr);
}

void log_exception(LogSink& log, LogFormat format,
                   std::initializer_list<std::string_view> args) noexcept {
  // The pointer is into this call's own copy of `format`, so a sink that keeps the location must
  // copy it.
  write_to(log, LogLevel::Error, format, args, &format.location);
}

std::string describe(const std::exception_ptr& error) noexcept {
  try {
    // A null pointer must not be rethrown; it skips to the fallback text.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Copying the text can itself throw, which would end the program in a noexcept function.
    try {
      return e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    return std::string(UNKNOWN_ERROR);
  } catch (...) {
    return {};
  }
}

std::string describe_current_exception() noexcept {
  return describe(std::current_exception());
}

}  // namespace corvane_skyloom::platform
