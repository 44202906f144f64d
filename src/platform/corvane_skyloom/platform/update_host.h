// What updating asks of the system: whether an administrator turned update checks off, and
// starting the downloaded installer. The registry and CreateProcessW on Windows; elsewhere no
// policy and no installer.
//
//   if (host.checks_turned_off_by_policy()) return;          // managed install
//   host.start_installer(data_dir / "updates" / "CorvaneSkyloom-1.3.0-setup.exe");
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_skyloom::platform {

// The per-user policy key an administrator sets for managed installs, and its value: a DWORD that
// turns update checks off when not 0.
inline constexpr std::string_view UPDATE_POLICY_KEY = "Software\\Policies\\Corvane\\Skyloom";
inline constexpr std::string_view UPDATE_POLICY_VALUE = "DisableUpdateChecks";
// The NSIS installer's silent switch, and the program's installer's switch that starts the
// installed program once the install has succeeded (packaging/skyloom.nsi).
inline constexpr std::string_view INSTALLER_SILENT_SWITCH = "/S";
inline constexpr std::string_view INSTALLER_RESTART_SWITCH = "/RESTART";

class UpdateHost {
 public:
  virtual ~UpdateHost() = default;

  // Whether UPDATE_POLICY_VALUE under HKEY_CURRENT_USER\UPDATE_POLICY_KEY turns checks off. A
  // missing key or value, or one that cannot be read, leaves them on.
  virtual bool checks_turned_off_by_policy() = 0;

  // Whether this system installs updates at all: where it does not, the program checks the feed
  // but downloads nothing.
  virtual bool installs() const = 0;

  // Starts the installer at `installer` (an absolute path) silently, detached from this process,
  // asking it to start the installed program when it is done. Nothing when it started, else why
  // not.
  virtual std::optional<std::string> start_installer(const std::filesystem::path& installer) = 0;
};

// The registry and CreateProcessW on Windows; elsewhere a host with no policy whose installer
// never starts.
std::unique_ptr<UpdateHost> make_update_host();

}  // namespace corvane_skyloom::platform
