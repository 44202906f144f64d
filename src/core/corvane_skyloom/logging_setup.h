// The program's one diagnostic logger ("skyloom"): a rotating file in the logs folder plus standard
// error when the process has one. Every record passes a redacting filter that masks device tokens.
//
//   auto& log = get_logger();
//   log.info("Single-instance lock acquired on 127.0.0.1:%s", port);
//   catch (...) { log.exception("Unhandled engine error: %s", describe_current_exception()); }
//
// Logging never throws, so no call needs guarding. Each "%s" in a format takes the next argument
// converted to text; "%%" is a literal "%" when the format has arguments. A format without
// arguments is written as it stands.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvane_skyloom/platform/log_sink.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom::logging_setup {

// The prefix of every device token the service issues.
inline constexpr std::string_view DEVICE_TOKEN_PREFIX = "crvn_dev_";
inline constexpr std::string_view LOGGER_NAME = "skyloom";
inline constexpr std::string_view LOG_FILE_NAME = "skyloom.log";
inline constexpr std::uintmax_t LOG_MAX_BYTES = 1'000'000;
inline constexpr int LOG_BACKUP_COUNT = 3;

// The most characters a device token holds after its prefix.
inline constexpr std::size_t DEVICE_TOKEN_MAX_TAIL = 512;

// Whether `token` has the shape the masking knows: the prefix, then 1 to DEVICE_TOKEN_MAX_TAIL
// characters of A-Z, a-z, 0-9, "_" and "-". Nothing else is accepted as a device token, so no
// token can end a header line or keep a tail that the masking leaves in clear.
bool is_device_token(std::string_view token);

// Masks every device token: the prefix, "…" and the last four characters of the whole match.
std::string redact(std::string_view text);

// Every copy of `token` in `text` masked as redact masks a token: the prefix (when the token
// has it), "…" and its last four characters. Text without it comes back unchanged.
std::string mask_token(std::string_view text, std::string_view token);

// The program's own device token (nothing when unpaired). Every log record has it masked before
// the pattern runs, wherever it appears in the record.
void set_own_token(std::optional<std::string> token);

// Any value as log text: strings as they are, booleans as true/false, numbers in their shortest
// form, exceptions as their message, anything else through operator<<.
template <typename T>
std::string to_log_text(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<V, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_integral_v<V>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return text::format_double(static_cast<double>(value));
  } else if constexpr (std::is_base_of_v<std::exception, V>) {
    return value.what();
  } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
    return text::path_to_utf8(value);
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}

template <typename T>
std::string redact(const T& value) {
  return redact(std::string_view(to_log_text(value)));
}

using Level = platform::LogLevel;

// "INFO", "WARNING" or "ERROR".
std::string_view level_name(Level level);

// A record as the outputs see it: the message already has its arguments substituted.
struct LogRecord {
  Level level = Level::Info;
  std::chrono::system_clock::time_point created;
  std::string message;
  // Empty unless the record is logged with trace; the trace's lines, without a final line end.
  std::string trace;
};

// `text` with each control character (U+0000 to U+001F, U+007F, U+0080 to U+009F) written as an
// escape: "\r", "\n" and "\t" as such, the others as "\u" and four hexadecimal digits. Every
// other character, the backslash included, stays as it is, so text without control characters
// comes back unchanged.
std::string escape_control_characters(std::string_view text);

// Substitutes each "%s" with the next argument ("%%" becomes "%"), its control characters
// escaped: an argument (a service's answer, a file's content) can never start a line of its own.
// Without arguments the format is returned unchanged. Missing arguments leave "%s" in place;
// surplus ones are appended.
std::string format_message(std::string_view format, const std::vector<std::string>& args);

// "YYYY-MM-DD HH:MM:SS,mmm  LEVEL    message" in local time, followed by "\n" and the trace when
// there is one. Lines are separated by "\n"; the caller adds the final line end.
std::string format_record(const LogRecord& record);

// The trace of an exception: where it was caught, then "{kind}: {message}" as the last line, the
// message's control characters escaped.
std::string exception_trace(const std::exception_ptr& error, const std::source_location& where);

// The plain name of an exception's type ("AuthError", "runtime_error").
std::string exception_kind(const std::exception& error);

// One destination. Each output masks tokens in the record it receives and writes one record at a
// time under its own lock; a failed write is reported to standard error and never thrown.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  void handle(LogRecord record) noexcept;

 protected:
  // Called under the output's lock with the masked record.
  virtual void write(const LogRecord& record) = 0;

 private:
  std::mutex lock_;
};

// skyloom.log with size-based rotation: when the current size plus the record's length in
// characters (each line end counted once) reaches max_bytes, skyloom.log becomes .1, .1 becomes
// .2 and .2 becomes .3 before the record is written. Every record is flushed.
//
// The file is opened so that other programs may read, write, rename and delete it meanwhile. A
// rotation renames the live file first (to skyloom.log.rotating) and shifts the backups only after
// that worked; a refused rename leaves every record in the live file and every backup in place,
// and the next record past the limit tries again.
class RotatingFileOutput final : public LogOutput {
 public:
  // Renames a file, replacing nothing; throws on failure. The default is std::filesystem::rename.
  using RenameFile =
      std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

  // Opens `path` for appending; throws std::system_error when it cannot.
  RotatingFileOutput(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count,
                     std::string line_end, RenameFile rename = {});
  ~RotatingFileOutput() override;
  RotatingFileOutput(const RotatingFileOutput&) = delete;
  RotatingFileOutput& operator=(const RotatingFileOutput&) = delete;

 protected:
  void write(const LogRecord& record) override;

 private:
  void open_for_append();
  void close();
  void rotate();
  bool shift_pending_into_backups();
  std::filesystem::path backup(int n) const;
  std::filesystem::path pending() const;

  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int backup_count_;
  std::string line_end_;
  RenameFile rename_;
  std::FILE* file_ = nullptr;
};

// Writes each record, with "\n" line ends, through `sink` (standard error in the program).
class StreamOutput final : public LogOutput {
 public:
  explicit StreamOutput(std::function<void(std::string_view)> sink);

 protected:
  void write(const LogRecord& record) override;

 private:
  std::function<void(std::string_view)> sink_;
};

using platform::LogFormat;

// The platform layer writes through it as its LogSink.
class Logger final : public platform::LogSink {
 public:
  explicit Logger(std::string name);

  const std::string& name() const { return name_; }
  bool has_outputs() const;
  void add_output(std::unique_ptr<LogOutput> output);
  // Detaches and returns an output (tests attach capturing outputs for a while).
  std::unique_ptr<LogOutput> remove_output(const LogOutput* output);

  template <typename... Args>
  void info(LogFormat format, const Args&... args) noexcept {
    build_and_log(Level::Info, format,
                  [&] { return std::vector<std::string>{to_log_text(args)...}; });
  }
  template <typename... Args>
  void warning(LogFormat format, const Args&... args) noexcept {
    build_and_log(Level::Warning, format,
                  [&] { return std::vector<std::string>{to_log_text(args)...}; });
  }
  template <typename... Args>
  void error(LogFormat format, const Args&... args) noexcept {
    build_and_log(Level::Error, format,
                  [&] { return std::vector<std::string>{to_log_text(args)...}; });
  }
  // ERROR with the trace of the exception currently being handled; call it inside a catch block.
  template <typename... Args>
  void exception(LogFormat format, const Args&... args) noexcept {
    build_and_log(
        Level::Error, format, [&] { return std::vector<std::string>{to_log_text(args)...}; },
        &format.location);
  }

  // Never throws: a record that cannot be built or written is dropped.
  void log(Level level, std::string_view format, const std::vector<std::string>& args,
           std::string trace = {}) noexcept;

  void write(Level level, std::string_view format, const std::vector<std::string>& args,
             const std::source_location* caught_at) noexcept override;

 private:
  // The arguments are turned into text here, where a failure can be caught.
  template <typename MakeArgs>
  void build_and_log(Level level, const LogFormat& format, const MakeArgs& make_args,
                     const std::source_location* caught_at = nullptr) noexcept {
    try {
      write(level, format.text, make_args(), caught_at);
    } catch (...) {
      report_unbuilt_record();
    }
  }
  static void report_unbuilt_record() noexcept;

  std::string name_;
  mutable std::shared_mutex outputs_lock_;
  std::vector<std::unique_ptr<LogOutput>> outputs_;
};

// The process-wide logger of that name. The first call sets it up: the rotating file in
// config::log_dir(), then standard error when the process has one. Set-up failures (the logs
// folder cannot be created, the file cannot be opened) throw, and the next call tries again; the
// program's preparation makes that first call, so once it runs this never throws.
Logger& get_logger(std::string_view name = LOGGER_NAME);

}  // namespace corvane_skyloom::logging_setup

namespace corvane_skyloom {
using logging_setup::get_logger;
using logging_setup::redact;
}  // namespace corvane_skyloom
