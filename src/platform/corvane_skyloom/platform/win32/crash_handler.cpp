/*
 * Leaves three traces of a crash: a fatal line appended to the log, a minidump in the prepared
 * folder, and a note naming both for the next run. Installation fills one static record, then
 * registers the exception filter and the terminate handler, which raises a structured exception so
 * that std::terminate reaches the same filter. The filter writes the log line before it tries the
 * dump, so a failed dump cannot cost the line. The note comes last because it needs the dump's
 * path. A step that fails is skipped and the later ones still run.
 */
#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>

#include "corvane_skyloom/platform/crash_report.h"
#include "corvane_skyloom/platform/host.h"

namespace corvane_skyloom::platform {

namespace {

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                          PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION,
                                          PMINIDUMP_CALLBACK_INFORMATION);

// Everything the handler needs, prepared at installation: when it runs, the heap may be the very
// thing that is broken, so it allocates nothing and loads nothing. Written once, before the filter
// is set, and only read afterwards; the system calls the filter without a context, hence a static.
struct Prepared {
  wchar_t folder[MAX_PATH] = L"";
  wchar_t log_file[MAX_PATH] = L"";
  // Stays null when dbghelp.dll or its function could not be had; the log line and the note are
  // then still written, without a dump.
  MiniDumpWriteDumpFn write_dump = nullptr;
  DWORD main_thread = 0;
  // Set by the first crash and never cleared, so one process reports at most once.
  std::atomic<bool> handling{false};
};
Prepared prepared;

bool copy_path(wchar_t (&out)[MAX_PATH], const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  // The terminator counts too: 259 characters fit, 260 are refused and `out` is left as it was.
  if (text.size() + 1 > MAX_PATH) return false;
  std::wmemcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// `folder` + "\" + `name` (ASCII), into `out`.
bool path_in_folder(wchar_t (&out)[MAX_PATH], const char* name) {
  const std::size_t folder = std::wcslen(prepared.folder);
  const std::size_t length = std::strlen(name);
  // Room for the separator and the terminator: with a folder of 240 characters, a name of 18 just
  // fits (240 + 1 + 18 + 1 = 260) and one of 19 does not.
  if (folder + 1 + length + 1 > MAX_PATH) return false;
  std::wmemcpy(out, prepared.folder, folder);
  out[folder] = L'\\';
  for (std::size_t i = 0; i < length; ++i)
    out[folder + 1 + i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
  out[folder + 1 + length] = L'\0';
  return true;
}

void append(const wchar_t* path, const char* bytes, std::size_t size, bool replace) {
  // FILE_APPEND_DATA without general write access makes the system place each write at the end of
  // the file, even if another handle has extended it meanwhile. Sharing everything lets other
  // handles to the log stay open.
  const HANDLE file =
      CreateFileW(path, replace ? GENERIC_WRITE : FILE_APPEND_DATA,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  replace ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  WriteFile(file, bytes, static_cast<DWORD>(size), &done, nullptr);
  CloseHandle(file);
}

// The module that holds `address`, by its file name, and the offset into it.
std::size_t module_of(const void* address, char* name, std::size_t size, std::uintptr_t& offset) {
  HMODULE module = nullptr;
  // The raw address is the fallback: when no module holds it, the caller still has a number to
  // report.
  offset = reinterpret_cast<std::uintptr_t>(address);
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module) ||
      module == nullptr) {
    return 0;
  }
  // A module's handle is its load address, so address 0x7FF612341234 in a module at 0x7FF612340000
  // gives 0x1234, which stays the same wherever the module is loaded.
  offset -= reinterpret_cast<std::uintptr_t>(module);
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 0;
  DWORD start = length;
  while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/')
    --start;
  // Given an explicit length, the conversion writes no terminator; `size - 1` keeps a byte for the
  // one added below.
  const int converted =
      WideCharToMultiByte(CP_UTF8, 0, path + start, static_cast<int>(length - start), name,
                          static_cast<int>(size - 1), nullptr, nullptr);
  if (converted <= 0) return 0;
  name[converted] = '\0';
  return static_cast<std::size_t>(converted);
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* pointers) {
  // A second fault while the first is being reported ends the process as it stands.
  if (prepared.handling.exchange(true)) return EXCEPTION_EXECUTE_HANDLER;
  const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
  const DWORD code = record != nullptr ? record->ExceptionCode : 0;

  char module[MAX_PATH] = "";
  std::uintptr_t offset = 0;
  module_of(record != nullptr ? record->ExceptionAddress : nullptr, module, sizeof module, offset);
  char thread_text[48] = "";
  std::string_view thread = current_thread_name();
  if (thread.empty()) {
    if (GetCurrentThreadId() == prepared.main_thread) {
      thread = "main";
    } else {
      std::snprintf(thread_text, sizeof thread_text, "%lu",
                    static_cast<unsigned long>(GetCurrentThreadId()));
      thread = thread_text;
    }
  }
  char fatal[512];
  const std::size_t fatal_length =
      format_fatal_line(fatal, sizeof fatal, code, module, offset, thread);

  // The log's own record layout, so that the line reads like every other one.
  SYSTEMTIME local{};
  GetLocalTime(&local);
  char record_text[640];
  const int record_length = std::snprintf(
      record_text, sizeof record_text, "%04u-%02u-%02u %02u:%02u:%02u,%03u  ERROR    %.*s\r\n",
      local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
      local.wMilliseconds, static_cast<int>(fatal_length), fatal);
  if (record_length > 0) {
    // snprintf returns the length the whole text would have had, so it is capped at what the
    // buffer can hold.
    append(prepared.log_file, record_text,
           std::min<std::size_t>(static_cast<std::size_t>(record_length), sizeof record_text - 1),
           false);
  }

  SYSTEMTIME utc{};
  GetSystemTime(&utc);
  char dump_name[96];
  format_dump_name(dump_name, sizeof dump_name, utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
                   utc.wMinute, utc.wSecond, GetCurrentProcessId());
  wchar_t dump_path[MAX_PATH];
  // One UTF-16 unit takes at most three bytes in UTF-8. The text stays empty unless a dump was
  // completed, and the note then has an empty dump entry.
  char dump_path_text[MAX_PATH * 3] = "";
  if (prepared.write_dump != nullptr && path_in_folder(dump_path, dump_name)) {
    const HANDLE file = CreateFileW(dump_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      MINIDUMP_EXCEPTION_INFORMATION exception{};
      exception.ThreadId = GetCurrentThreadId();
      exception.ExceptionPointers = pointers;
      exception.ClientPointers = FALSE;
      const BOOL dumped =
          prepared.write_dump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                              pointers != nullptr ? &exception : nullptr, nullptr, nullptr);
      CloseHandle(file);
      if (dumped) {
        WideCharToMultiByte(CP_UTF8, 0, dump_path, -1, dump_path_text,
                            static_cast<int>(sizeof dump_path_text), nullptr, nullptr);
      } else {
        // A failed dump leaves no partial file behind that could pass for a usable one.
        DeleteFileW(dump_path);
      }
    }
  }

  // The note for the next run, in crash_note_text's form.
  char note[sizeof fatal + sizeof dump_path_text + 16];
  const int note_length = std::snprintf(note, sizeof note, "line: %.*s\ndump: %s\n",
                                        static_cast<int>(fatal_length), fatal, dump_path_text);
  wchar_t note_path[MAX_PATH];
  if (note_length > 0 && path_in_folder(note_path, CRASH_NOTE_NAME.data())) {
    // Replaced rather than appended to, so the note describes the latest crash only.
    append(note_path, note,
           std::min<std::size_t>(static_cast<std::size_t>(note_length), sizeof note - 1), true);
  }
  // Ends the process with the exception's code, without the system's crash dialog.
  return EXCEPTION_EXECUTE_HANDLER;
}

// Raising a structured exception brings the filter the exception record and thread context that a
// plain abort would not supply; abort is reached only if the raise returns.
[[noreturn]] void on_terminate() {
  RaiseException(UNCAUGHT_CPP_EXCEPTION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  std::abort();
}

}  // namespace

bool install_crash_handler(const CrashHandlerSetup& setup) {
  if (!copy_path(prepared.folder, setup.folder) || !copy_path(prepared.log_file, setup.log_file)) {
    return false;
  }
  // The calling thread is the one reported as "main" when it has no name of its own, so
  // installation belongs on the main thread.
  prepared.main_thread = GetCurrentThreadId();
  // Loaded now: loading a library from inside the handler could wait on a lock the crashed
  // thread holds.
  if (const HMODULE dbghelp =
          LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    prepared.write_dump = reinterpret_cast<MiniDumpWriteDumpFn>(
        reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  }
  // Registered only once the record is complete, as a crash may call the filter at any moment from
  // here on.
  SetUnhandledExceptionFilter(&on_unhandled);
  std::set_terminate(&on_terminate);
  return true;
}

}  // namespace corvane_skyloom::platform
