// The program's last word when it crashes: one line in the log, a minidump beside it, and a note
// the next run finds, so that a pilot can hand over a report that says where.
//
//   const auto last = platform::take_last_crash(log_folder);   // what the last run left, once
//   platform::install_crash_handler({log_folder, log_folder / "skyloom.log"});
//
// A dump is the smallest that still has every thread's stack (Windows' MiniDumpNormal): the
// threads, their registers and stacks, and the list of loaded modules; no heap memory, so not the
// device token, which lives in the heap. A stack may still hold a fragment of whatever that thread
// was working on when it stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_skyloom::platform {

// What a crash leaves for the next run.
struct CrashRecord {
  // "Fatal: exception 0xC0000005 at CorvaneSkyloom.exe+0x1a2b on thread skyloom-engine".
  std::string fatal_line;
  // Where the dump went; empty when none could be written.
  std::string dump_path;

  bool operator==(const CrashRecord&) const = default;
};

// The newest dumps kept in the log folder.
inline constexpr std::size_t CRASH_DUMPS_KEPT = 3;
inline constexpr std::string_view CRASH_NOTE_NAME = "last-crash.txt";
inline constexpr std::string_view CRASH_DUMP_PREFIX = "skyloom-crash-";
inline constexpr std::string_view CRASH_DUMP_SUFFIX = ".dmp";
// What a C++ exception that nothing caught is reported as (std::terminate).
inline constexpr std::uint32_t UNCAUGHT_CPP_EXCEPTION = 0xE0434B59;

// "Fatal: exception 0x%08X at module+offset on thread %s", written into `out` (at most `size`
// bytes with the terminator) without touching the heap; returns the length written.
std::size_t format_fatal_line(char* out, std::size_t size, std::uint32_t code,
                              std::string_view module, std::uintptr_t offset,
                              std::string_view thread);

// The dump's file name for a crash at this time (UTC): "skyloom-crash-20261218-031708-4411.dmp";
// the process id keeps two crashes within one second apart. Written like format_fatal_line.
std::size_t format_dump_name(char* out, std::size_t size, int year, int month, int day, int hour,
                             int minute, int second, unsigned long process_id);

// The note's text and back; nullopt for text that is not a note.
std::string crash_note_text(const CrashRecord& record);
std::optional<CrashRecord> parse_crash_note(std::string_view text);

// Of the dump files named `names` (any order), those that go so that the newest `keep` remain,
// oldest first. Names that are not dumps are never chosen.
std::vector<std::string> dumps_to_remove(std::vector<std::string> names, std::size_t keep);

// What the last run left in `folder`, taken once: the note is removed. Older dumps are removed
// so that, with one more, no more than CRASH_DUMPS_KEPT remain. Nothing when the last run did not
// crash or the note cannot be read. Never throws.
std::optional<CrashRecord> take_last_crash(const std::filesystem::path& folder);

struct CrashHandlerSetup {
  // The log folder: the dump and the note go here.
  std::filesystem::path folder;
  // The log file the fatal line is appended to.
  std::filesystem::path log_file;
};

// From now on an exception that nothing handles, on any thread, and std::terminate end the
// process after writing the fatal line, the dump and the note. Call once, early, on the main
// thread. False where the platform has no such handler (the POSIX build).
bool install_crash_handler(const CrashHandlerSetup& setup);

// Development builds: a thread named "skyloom-fault" writes to address 0 after `delay_ms`, so the
// handler can be seen at work.
void fault_on_purpose(int delay_ms);

}  // namespace corvane_skyloom::platform
