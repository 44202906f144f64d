#include "corvane_skyloom/logging_setup.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/platform/host.h"

namespace corvane_skyloom::logging_setup {

namespace fs = std::filesystem;

namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// The program's own token, for masking; the logger's state, like its outputs.
struct OwnToken {
  std::mutex lock;
  std::optional<std::string> value;
};

OwnToken& own_token() {
  static OwnToken token;
  return token;
}

#if __has_include(<cxxabi.h>)
std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) return name;
  std::string out(readable);
  std::free(readable);
  return out;
}
#else
std::string demangle(const char* name) {
  return name;
}  // MSVC names are readable already
#endif

void report_write_failure(std::string_view what) noexcept {
  try {
    if (!platform::process_has_stderr()) return;
    std::string report = "--- Logging error ---\n";
    report += what;
    report += '\n';
    platform::write_stderr(report);
  } catch (...) {
  }
}

std::string with_line_ends(std::string_view text, std::string_view line_end) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\n') {
      out += line_end;
    } else {
      out += c;
    }
  }
  out += line_end;
  return out;
}

}  // namespace

bool is_device_token(std::string_view token) {
  if (!token.starts_with(DEVICE_TOKEN_PREFIX)) return false;
  const std::string_view tail = token.substr(DEVICE_TOKEN_PREFIX.size());
  return !tail.empty() && tail.size() <= DEVICE_TOKEN_MAX_TAIL &&
         std::all_of(tail.begin(), tail.end(), is_token_char);
}

std::string mask_token(std::string_view text, std::string_view token) {
  // A token too short to keep four characters back shows nothing worth masking this way; the
  // pattern still catches it.
  if (token.size() <= 4) return std::string(text);
  std::string mask = token.starts_with(DEVICE_TOKEN_PREFIX) ? std::string(DEVICE_TOKEN_PREFIX) : "";
  mask += kEllipsis;
  mask += token.substr(token.size() - 4);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(token); at != std::string_view::npos;
       at = text.find(token, from)) {
    out.append(text.substr(from, at - from));
    out.append(mask);
    from = at + token.size();
  }
  out.append(text.substr(from));
  return out;
}

void set_own_token(std::optional<std::string> token) {
  OwnToken& own = own_token();
  std::lock_guard guard(own.lock);
  own.value = std::move(token);
}

std::string redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t found = text.find(DEVICE_TOKEN_PREFIX, i);
    if (found == std::string_view::npos) break;
    std::size_t end = found + DEVICE_TOKEN_PREFIX.size();
    while (end < text.size() && is_token_char(text[end]))
      ++end;
    if (end == found + DEVICE_TOKEN_PREFIX.size()) {
      // The prefix alone is no token; look again from the next character.
      out.append(text.substr(i, found + 1 - i));
      i = found + 1;
      continue;
    }
    out.append(text.substr(i, found - i));
    out.append(DEVICE_TOKEN_PREFIX);
    out.append(kEllipsis);
    out.append(text.substr(end - 4, 4));
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string escape_control_characters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    unsigned control = 0x100;  // none
    if (byte < 0x20 || byte == 0x7F) {
      control = byte;
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
      control = static_cast<unsigned char>(text[++i]);  // U+0080 to U+009F
    }
    if (control == 0x100) {
      out += text[i];
    } else if (control == '\r') {
      out += "\\r";
    } else if (control == '\n') {
      out += "\\n";
    } else if (control == '\t') {
      out += "\\t";
    } else {
      out += "\\u00";
      out += kHex[control >> 4];
      out += kHex[control & 0xF];
    }
  }
  return out;
}

std::string format_message(std::string_view format, const std::vector<std::string>& args) {
  if (args.empty()) return std::string(format);
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == 's' && next_arg < args.size()) {
        out += escape_control_characters(args[next_arg++]);
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  // Arguments without a "%s" are kept rather than lost.
  for (; next_arg < args.size(); ++next_arg) {
    out += ' ';
    out += escape_control_characters(args[next_arg]);
  }
  return out;
}

std::string format_record(const LogRecord& record) {
  using namespace std::chrono;
  const auto since_epoch = record.created.time_since_epoch();
  const auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - seconds).count();
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  if (millis < 0) {  // before 1970: keep the truncation toward the earlier second
    millis += 1000;
    --whole;
  }
  const std::tm local = platform::local_time(whole);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ",%03d", static_cast<int>(millis));
  std::string level(level_name(record.level));
  level.resize(7, ' ');
  std::string out = text::date_text(local) + " " + text::clock_text(local) + fraction;
  out += "  ";
  out += level;
  out += "  ";
  out += record.message;
  if (!record.trace.empty()) {
    out += '\n';
    out += record.trace;
  }
  return out;
}

std::string exception_kind(const std::exception& error) {
  std::string name = demangle(typeid(error).name());
  for (const std::string_view prefix : {"class ", "struct "}) {
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
  }
  // The plain name: drop template arguments, then every enclosing namespace or class.
  if (const auto angle = name.find('<'); angle != std::string::npos) name.erase(angle);
  if (const auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

std::string exception_trace(const std::exception_ptr& error, const std::source_location& where) {
  std::string file = where.file_name();
  if (const auto slash = file.find_last_of("/\\"); slash != std::string::npos)
    file.erase(0, slash + 1);
  std::string trace = "Trace (most recent call last):\n  caught in ";
  trace += where.function_name();
  trace += " (" + file + ":" + std::to_string(where.line()) + ")\n";
  try {
    if (error) std::rethrow_exception(error);
    trace += "UnknownError: no exception is being handled";
  } catch (const std::exception& e) {
    trace += exception_kind(e) + ": " + escape_control_characters(e.what());
  } catch (...) {
    trace += "UnknownError: an exception of a non-standard type";
  }
  return trace;
}

void LogOutput::handle(LogRecord record) noexcept {
  try {
    // The filter: mask tokens in the message and, so that no token leaks through an error's
    // text, in the trace too. The program's own token goes first, so that the pattern cannot
    // leave a piece of it in clear. A failure here lets the record pass unchanged.
    std::optional<std::string> own;
    {
      OwnToken& held = own_token();
      std::lock_guard guard(held.lock);
      own = held.value;
    }
    if (own && !own->empty()) {
      record.message = mask_token(record.message, *own);
      record.trace = mask_token(record.trace, *own);
    }
    record.message = redact(std::string_view(record.message));
    record.trace = redact(std::string_view(record.trace));
  } catch (...) {
  }
  try {
    std::lock_guard guard(lock_);
    write(record);
  } catch (const std::exception& e) {
    report_write_failure(e.what());
  } catch (...) {
    report_write_failure("unknown failure");
  }
}

RotatingFileOutput::RotatingFileOutput(fs::path path, std::uintmax_t max_bytes, int backup_count,
                                       std::string line_end, RenameFile rename)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      backup_count_(backup_count),
      line_end_(std::move(line_end)),
      rename_(rename ? std::move(rename) : RenameFile([](const fs::path& from, const fs::path& to) {
        fs::rename(from, to);
      })) {
  open_for_append();
}

RotatingFileOutput::~RotatingFileOutput() {
  close();
}

void RotatingFileOutput::open_for_append() {
  file_ = platform::open_shared_append(path_);
  if (file_ == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open log file " + text::path_to_utf8(path_));
  }
}

void RotatingFileOutput::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

fs::path RotatingFileOutput::backup(int n) const {
  fs::path name = path_;
  name += "." + std::to_string(n);
  return name;
}

fs::path RotatingFileOutput::pending() const {
  fs::path name = path_;
  name += ".rotating";
  return name;
}

// Moves the pending file to .1, shifting only as many backups as needed to free that place, so
// that a shift that fails halfway leaves a gap and loses nothing but the oldest backup.
bool RotatingFileOutput::shift_pending_into_backups() {
  std::error_code error;
  int free_slot = 1;
  while (free_slot < backup_count_ && fs::exists(backup(free_slot), error))
    ++free_slot;
  if (fs::exists(backup(free_slot), error) && !fs::remove(backup(free_slot), error)) return false;
  if (error) return false;
  try {
    for (int n = free_slot - 1; n >= 1; --n)
      rename_(backup(n), backup(n + 1));
    rename_(pending(), backup(1));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Renames the live file first; the backups shift only once that worked. When a rename is refused
// (another program holds the file without sharing deletion), the records go on into the live file
// and the next record past the limit tries again.
void RotatingFileOutput::rotate() {
  if (backup_count_ <= 0) {
    // Nothing to keep: start the file over.
    close();
    file_ = platform::open_file(path_, "wb");
    if (file_ != nullptr) std::fclose(file_);
    open_for_append();
    return;
  }
  std::error_code error;
  // An earlier rotation renamed the live file but could not shift the backups: finish that first.
  if (fs::exists(pending(), error) && !shift_pending_into_backups()) return;
  try {
    rename_(path_, pending());
  } catch (const std::exception&) {
    return;
  }
  close();
  open_for_append();
  shift_pending_into_backups();
}

void RotatingFileOutput::write(const LogRecord& record) {
  if (file_ == nullptr) open_for_append();  // a failed reopening left it closed
  const std::string text = format_record(record);
  if (max_bytes_ > 0) {
    std::fseek(file_, 0, SEEK_END);
    const long size = std::ftell(file_);
    const std::uintmax_t length = text::utf8_length(text) + 1;  // the line end counts once
    if (size >= 0 && static_cast<std::uintmax_t>(size) + length >= max_bytes_) rotate();
  }
  const std::string bytes = with_line_ends(text, line_end_);
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size() ||
      std::fflush(file_) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write the log file");
  }
}

StreamOutput::StreamOutput(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

void StreamOutput::write(const LogRecord& record) {
  sink_(with_line_ends(format_record(record), "\n"));
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

bool Logger::has_outputs() const {
  std::shared_lock guard(outputs_lock_);
  return !outputs_.empty();
}

void Logger::add_output(std::unique_ptr<LogOutput> output) {
  std::unique_lock guard(outputs_lock_);
  outputs_.push_back(std::move(output));
}

std::unique_ptr<LogOutput> Logger::remove_output(const LogOutput* output) {
  std::unique_lock guard(outputs_lock_);
  for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
    if (it->get() == output) {
      auto detached = std::move(*it);
      outputs_.erase(it);
      return detached;
    }
  }
  return nullptr;
}

void Logger::log(Level level, std::string_view format, const std::vector<std::string>& args,
                 std::string trace) noexcept {
  try {
    LogRecord record{level, std::chrono::system_clock::now(), format_message(format, args),
                     std::move(trace)};
    std::shared_lock guard(outputs_lock_);
    for (const auto& output : outputs_)
      output->handle(record);
  } catch (...) {
    report_write_failure("a log record could not be built");
  }
}

void Logger::write(Level level, std::string_view format, const std::vector<std::string>& args,
                   const std::source_location* caught_at) noexcept {
  std::string trace;
  try {
    if (caught_at != nullptr) trace = exception_trace(std::current_exception(), *caught_at);
  } catch (...) {
    // The record goes out without its trace.
  }
  log(level, format, args, std::move(trace));
}

void Logger::report_unbuilt_record() noexcept {
  report_write_failure("a log record could not be built");
}

Logger& get_logger(std::string_view name) {
  // Loggers live until the process ends: background threads may log during shutdown.
  static std::mutex registry_lock;
  static auto* registry = new std::map<std::string, std::unique_ptr<Logger>, std::less<>>();
  std::lock_guard guard(registry_lock);
  auto found = registry->find(name);
  if (found == registry->end()) {
    found = registry->emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  Logger& logger = *found->second;
  if (logger.has_outputs()) return logger;

  // Asked before the file is opened: with standard error closed, the file could otherwise take
  // its descriptor and be mistaken for it.
  const bool has_stderr = platform::process_has_stderr();
  auto file = std::make_unique<RotatingFileOutput>(config::log_dir() / LOG_FILE_NAME, LOG_MAX_BYTES,
                                                   LOG_BACKUP_COUNT,
                                                   std::string(platform::text_line_end()));
  logger.add_output(std::move(file));
  if (has_stderr) {
    logger.add_output(std::make_unique<StreamOutput>(platform::write_stderr));
  }
  return logger;
}

}  // namespace corvane_skyloom::logging_setup
