/*
 * Offers the desktop services of Windows behind the HostServices interface: the computer's name,
 * and opening an address or a folder through the shell. The object keeps no state; both shell
 * calls set up COM on the calling thread for their own duration.
 */
#include "corvane_skyloom/platform/host_services.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform {

namespace {

class Win32HostServices final : public HostServices {
 public:
  std::optional<std::string> computer_name() override {
    wchar_t buffer[256];
    DWORD size = static_cast<DWORD>(std::size(buffer));
    if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return std::nullopt;
    // On success the size no longer counts the terminator, so it is the length of the name.
    return win32::narrow(std::wstring_view(buffer, size));
  }

  void open_with_shell(const std::string& address) override {
    // The shell may hand the address over through COM; this thread may have no apartment yet.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ShellExecuteW(nullptr, L"open", win32::widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Only a successful CoInitializeEx, which includes S_FALSE for a thread already initialised,
    // is balanced here. A thread in another apartment mode gets an error and keeps its own.
    if (SUCCEEDED(com)) CoUninitialize();
  }

  // Nothing means success; a string is the reason for failure.
  std::optional<std::string> show_folder(const std::filesystem::path& folder) override {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
      return win32::narrow(folder.wstring()) + " is not a folder";
    }
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        nullptr, L"explore", folder.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (SUCCEEDED(com)) CoUninitialize();
    // ShellExecute's answer is a number above 32 when the folder opened, else an error code.
    if (result <= 32) return "shell error " + std::to_string(static_cast<long long>(result));
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<HostServices> make_host_services() {
  return std::make_unique<Win32HostServices>();
}

}  // namespace corvane_skyloom::platform
