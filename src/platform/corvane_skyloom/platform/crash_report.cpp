/*
 * Formats the text a crash leaves behind and, at the next start, reads it back. The two formatters
 * fill a caller's buffer through snprintf and pass its result through one clamp; the note writer
 * and parser share the same line prefixes, so a change to a prefix changes both directions.
 * Collecting the last crash first thins out old dumps, then reads, deletes and parses the note.
 */
#include "corvane_skyloom/platform/crash_report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom::platform {

namespace {

constexpr std::string_view NOTE_LINE = "line: ";
constexpr std::string_view NOTE_DUMP = "dump: ";

// The strict comparison demands at least one character between prefix and suffix: the 18
// characters of "skyloom-crash-.dmp" are not enough.
bool is_dump_name(std::string_view name) {
  return name.size() > CRASH_DUMP_PREFIX.size() + CRASH_DUMP_SUFFIX.size() &&
         name.starts_with(CRASH_DUMP_PREFIX) && name.ends_with(CRASH_DUMP_SUFFIX);
}

// snprintf returns the length the full text would have had, or a negative number on failure. With
// a 16-byte buffer and a 40-character text this yields 15, the characters really stored before the
// terminator.
std::size_t written(int length, std::size_t size) {
  if (length < 0 || size == 0) return 0;
  return std::min(static_cast<std::size_t>(length), size - 1);
}

}  // namespace

std::size_t format_fatal_line(char* out, std::size_t size, std::uint32_t code,
                              std::string_view module, std::uintptr_t offset,
                              std::string_view thread) {
  const std::string_view where = module.empty() ? std::string_view("unknown module") : module;
  const std::string_view who = thread.empty() ? std::string_view("unnamed") : thread;
  // The "%.*s" precisions bound each read, since a string_view need not end in a null character.
  return written(std::snprintf(out, size, "Fatal: exception 0x%08X at %.*s+0x%llx on thread %.*s",
                               static_cast<unsigned>(code), static_cast<int>(where.size()),
                               where.data(), static_cast<unsigned long long>(offset),
                               static_cast<int>(who.size()), who.data()),
                 size);
}

std::size_t format_dump_name(char* out, std::size_t size, int year, int month, int day, int hour,
                             int minute, int second, unsigned long process_id) {
  return written(
      std::snprintf(out, size, "%.*s%04d%02d%02d-%02d%02d%02d-%lu%.*s",
                    static_cast<int>(CRASH_DUMP_PREFIX.size()), CRASH_DUMP_PREFIX.data(), year,
                    month, day, hour, minute, second, process_id,
                    static_cast<int>(CRASH_DUMP_SUFFIX.size()), CRASH_DUMP_SUFFIX.data()),
      size);
}

std::string crash_note_text(const CrashRecord& record) {
  std::string text;
  text += NOTE_LINE;
  text += record.fatal_line;
  text += '\n';
  text += NOTE_DUMP;
  text += record.dump_path;
  text += '\n';
  return text;
}

std::optional<CrashRecord> parse_crash_note(std::string_view text) {
  CrashRecord record;
  bool has_line = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline empties `text`, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(NOTE_LINE)) {
      record.fatal_line = std::string(line.substr(NOTE_LINE.size()));
      // A later "line: " entry replaces both the text and this flag, so the last one decides
      // whether the note counts.
      has_line = record.fatal_line.starts_with("Fatal: ");
    } else if (line.starts_with(NOTE_DUMP)) {
      record.dump_path = std::string(line.substr(NOTE_DUMP.size()));
    }
  }
  if (!has_line) return std::nullopt;
  return record;
}

std::vector<std::string> dumps_to_remove(std::vector<std::string> names, std::size_t keep) {
  std::erase_if(names, [](const std::string& name) { return !is_dump_name(name); });
  // The time in the name sorts as text.
  std::sort(names.begin(), names.end());
  if (names.size() <= keep) return {};
  // After the ascending sort the oldest names are in front: five dumps with `keep` 2 leave the
  // first three in the list to delete.
  names.resize(names.size() - keep);
  return names;
}

std::optional<CrashRecord> take_last_crash(const std::filesystem::path& folder) {
  std::error_code error;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(text::path_to_utf8(it->path().filename()));
  }
  // Room for the next one.
  for (const std::string& name :
       dumps_to_remove(std::move(names), CRASH_DUMPS_KEPT > 0 ? CRASH_DUMPS_KEPT - 1 : 0)) {
    std::filesystem::remove(folder / text::path_from_utf8(name), error);
  }
  const std::filesystem::path note = folder / std::string(CRASH_NOTE_NAME);
  if (!std::filesystem::exists(note, error)) return std::nullopt;
  std::ifstream in(note, std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream contents;
    contents << in.rdbuf();
    // Caps what is parsed at 8192 bytes; the whole file has been read by then.
    text = contents.str().substr(0, 8192);
  }
  // Windows refuses to delete a file that this stream still holds open.
  in.close();
  // Deleted before parsing, so a malformed note is not met again at the next start.
  std::filesystem::remove(note, error);
  return parse_crash_note(text);
}

void fault_on_purpose(int delay_ms) {
  std::thread([delay_ms] {
    set_current_thread_name("skyloom-fault");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // Both volatiles matter: the pointer must really be read and the store really made, or the
    // optimizer could drop the fault.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }).detach();
}

}  // namespace corvane_skyloom::platform
