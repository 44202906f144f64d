// Where the platform layer writes its log lines. The program hands its logger in; the platform
// never reaches for a logger of its own.
//
//   platform::log_warning(log, "Tray notification not shown: %s", {title});
//   catch (...) { platform::log_exception(log, "Tray icon failure: %s",
//   {describe_current_exception()}); }
#pragma once

#include <concepts>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_skyloom::platform {

enum class LogLevel { Info = 20, Warning = 30, Error = 40 };

// A format and the place it is logged from (the place goes into traces).
struct LogFormat {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> LogFormat(
      const S& format, std::source_location where = std::source_location::current())
  noexcept : text(format), location(where) {}
  std::string_view text;
  std::source_location location;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One record: each "%s" in `format` takes the next of `args`. `caught_at` is set for a record
  // written inside a catch block: the place it was caught, for the trace of the exception being
  // handled. Never throws.
  virtual void write(LogLevel level, std::string_view format, const std::vector<std::string>& args,
                     const std::source_location* caught_at) noexcept = 0;
};

// A sink that drops every record.
LogSink& no_log() noexcept;

void log_info(LogSink& log, LogFormat format,
              std::initializer_list<std::string_view> args = {}) noexcept;
void log_warning(LogSink& log, LogFormat format,
                 std::initializer_list<std::string_view> args = {}) noexcept;
// ERROR with the trace of the exception being handled; call it inside a catch block.
void log_exception(LogSink& log, LogFormat format,
                   std::initializer_list<std::string_view> args = {}) noexcept;

}  // namespace corvane_skyloom::platform
