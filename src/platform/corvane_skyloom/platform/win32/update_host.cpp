/*
 * Reads a per-user registry policy that can turn update checks off, and launches an installer as a
 * separate process. Callers get the class through make_update_host and see only the UpdateHost
 * interface. The object holds no state, so a changed policy shows at the next call.
 * start_installer does not consult the policy itself.
 */
#include "corvane_skyloom/platform/update_host.h"

#include <windows.h>

#include "corvane_skyloom/platform/win32/handle.h"
#include "corvane_skyloom/platform/win32/system_message.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform {

namespace {

class Win32UpdateHost final : public UpdateHost {
 public:
  bool installs() const override { return true; }
  bool checks_turned_off_by_policy() override {
    HKEY opened = nullptr;
    // A key that is absent or cannot be opened counts as no policy, so the answer is false.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, win32::widen(UPDATE_POLICY_KEY).c_str(), 0, KEY_READ,
                      &opened) != ERROR_SUCCESS) {
      return false;
    }
    const win32::Key key(opened);
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    // Data larger than a DWORD makes the query fail with ERROR_MORE_DATA, which also ends in
    // false.
    if (RegQueryValueExW(key.get(), win32::widen(UPDATE_POLICY_VALUE).c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS) {
      return false;
    }
    // Size alone is not enough: the REG_SZ text "1" with its terminator also fills 4 bytes. A
    // REG_DWORD of 1 gives true, 0 gives false.
    return type == REG_DWORD && size == sizeof value && value != 0;
  }

  // An empty result means only that the process was created, not that the installation succeeded;
  // otherwise the result is the error text.
  std::optional<std::string> start_installer(const std::filesystem::path& installer) override {
    if (!installer.is_absolute()) return "the installer's path is not absolute";
    // The application name is the exact file, so CreateProcessW never searches for it; the
    // command line quotes it, as a path with spaces must be. This process ends right after: the
    // installer starts the new version once it is in place.
    const std::wstring application = installer.wstring();
    // Not const, because CreateProcessW may write into the command-line buffer.
    std::wstring command_line = L"\"" + application + L"\" " +
                                win32::widen(INSTALLER_SILENT_SWITCH) + L" " +
                                win32::widen(INSTALLER_RESTART_SWITCH);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const std::wstring folder = installer.parent_path().wstring();
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, folder.c_str(), &startup,
                        &process)) {
      // Read first, since later calls could overwrite the thread's last error.
      const DWORD error = GetLastError();
      const std::string text = win32::system_message(error);
      return "[WinError " + std::to_string(error) + "] " +
             (text.empty() ? std::string("the installer could not be started") : text);
    }
    const win32::Handle process_handle(process.hProcess);
    const win32::Handle thread_handle(process.hThread);
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<UpdateHost> make_update_host() {
  return std::make_unique<Win32UpdateHost>();
}

}  // namespace corvane_skyloom::platform
