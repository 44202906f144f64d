// Windows DPAPI reached through a library named by the caller: the program's own uses crypt32.dll
// from System32; tests name one that is not there.
//
//   auto protection = win32::make_data_protection_from(L"crypt32.dll");
//   protection->protect(bytes);  // throws DataProtectionUnavailable when it cannot be loaded
#pragma once

#include <memory>
#include <string>

#include "corvane_skyloom/platform/data_protection.h"

namespace corvane_skyloom::platform::win32 {

std::unique_ptr<DataProtection> make_data_protection_from(std::wstring library);

}  // namespace corvane_skyloom::platform::win32
