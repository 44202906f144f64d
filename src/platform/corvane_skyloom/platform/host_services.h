// What the program asks of the desktop it runs on: the computer's name and the shell.
//
//   std::unique_ptr<platform::HostServices> host = platform::make_host_services();
//   std::optional<std::string> name = host->computer_name();   // "FLIGHT-PC"
//   host->open_with_shell("https://corvane.com");               // the user's browser
#pragma once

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
};

// The platform's own: the computer name and ShellExecute on Windows; elsewhere the host name,
// and a shell that opens nothing.
std::unique_ptr<HostServices> make_host_services();

}  // namespace corvane_skyloom::platform
