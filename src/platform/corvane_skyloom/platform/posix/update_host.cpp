#include "corvane_skyloom/platform/update_host.h"

namespace corvane_skyloom::platform {

namespace {

// Only the Windows build is installed by an installer; there is no policy to read elsewhere.
class PosixUpdateHost final : public UpdateHost {
 public:
  bool installs() const override { return false; }
  bool checks_turned_off_by_policy() override { return false; }
  std::optional<std::string> start_installer(const std::filesystem::path&) override {
    return "installing updates is available only on Windows";
  }
};

}  // namespace

std::unique_ptr<UpdateHost> make_update_host() {
  return std::make_unique<PosixUpdateHost>();
}

}  // namespace corvane_skyloom::platform
