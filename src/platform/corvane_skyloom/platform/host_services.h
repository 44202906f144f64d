// What the program asks of the desktop it runs on: the computer's name and the shell.
//
//   std::unique_ptr<platform::HostServices> host = platform::make_host_services();
//   std::optional<std::string> name = host->computer_name();   // "FLIGHT-PC"
//   host->open_with_shell("https://corvane.com");               // the user's browser
//   host->show_folder(log_folder);                              // the file manager
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvane_skyloom::platform {

class HostServices {
 public:
  virtual ~HostServices() = default;

  // The computer's DNS host name; nothing when the system cannot tell.
  virtual std::optional<std::string> computer_name() = 0;

  // Hands `address` to the shell, which opens it with the user's program for it. The shell starts
  // whatever it has a program for, so callers pass only addresses they have checked. Any thread.
  virtual void open_with_shell(const std::string& address) = 0;

  // Shows the folder `folder` in the file manager. Only a folder goes to the shell, as a path:
  // nothing in it can start a program. Nothing when it opened, else why not in the system's
  // words. Any thread.
  virtual std::optional<std::string> show_folder(const std::filesystem::path& folder) = 0;
};

// The platform's own: the computer name and ShellExecute on Windows; elsewhere the host name,
// and a shell that opens nothing (show_folder says so).
std::unique_ptr<HostServices> make_host_services();

}  // namespace corvane_skyloom::platform
