/*
 * Gives the machine's name from gethostname and declines the desktop services: opening does
 * nothing, and showing a folder returns the reason it cannot be done.
 */
#include "corvane_skyloom/platform/host_services.h"

#include <unistd.h>

#include <iterator>

namespace corvane_skyloom::platform {

namespace {

class PosixHostServices final : public HostServices {
 public:
  std::optional<std::string> computer_name() override {
    char buffer[256] = {};
    // The last byte is held back, so a name cut to fit still ends in a zero.
    if (gethostname(buffer, std::size(buffer) - 1) != 0 || buffer[0] == '\0') return std::nullopt;
    return std::string(buffer);
  }

  // The program has no desktop here: nothing is opened.
  void open_with_shell(const std::string&) override {}
  std::optional<std::string> show_folder(const std::filesystem::path&) override {
    return "there is no file manager to show it";
  }
};

}  // namespace

std::unique_ptr<HostServices> make_host_services() {
  return std::make_unique<PosixHostServices>();
}

}  // namespace corvane_skyloom::platform
