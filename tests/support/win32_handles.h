// Windows tests only: this process's open handles of one kind of object ("Key", "Timer", ...),
// from the system's list of every handle; Wine answers 0 to GetProcessHandleCount.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skyloom_test {

inline std::size_t open_handles_of_kind(std::wstring_view kind) {
  using QueryFn = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  using QueryObjectFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  const auto query_object = reinterpret_cast<QueryObjectFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")));
  // SYSTEM_HANDLE_INFORMATION (class 16): a count, then entries of this layout.
  struct Entry {
    ULONG owner;
    BYTE type;
    BYTE flags;
    USHORT value;
    void* object;
    ULONG access;
  };
  std::vector<unsigned char> buffer(4 << 20);
  ULONG needed = 0;
  if (query == nullptr || query_object == nullptr ||
      query(16, buffer.data(), static_cast<ULONG>(buffer.size()), &needed) < 0) {
    return 0;
  }
  const ULONG count = *reinterpret_cast<const ULONG*>(buffer.data());
  const auto* entries = reinterpret_cast<const Entry*>(buffer.data() + sizeof(void*));
  std::size_t found = 0;
  for (ULONG i = 0; i < count; ++i) {
    if (entries[i].owner != GetCurrentProcessId()) continue;
    // OBJECT_TYPE_INFORMATION (class 2) starts with the kind's name as a UNICODE_STRING.
    alignas(8) unsigned char type[512];
    const auto handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(entries[i].value));
    if (query_object(handle, 2, type, sizeof type, nullptr) < 0) continue;
    const auto length = *reinterpret_cast<const USHORT*>(type);
    const auto* name = *reinterpret_cast<const wchar_t* const*>(type + 8);
    if (name != nullptr && std::wstring_view(name, length / sizeof(wchar_t)) == kind) ++found;
  }
  return found;
}

}  // namespace skyloom_test
