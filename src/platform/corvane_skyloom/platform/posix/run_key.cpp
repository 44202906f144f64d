/*
 * Answers for the Run key where there is none: reading finds nothing and no entry counts as turned
 * off, while writing, removing and turning on throw RunKeyError. A caller can ask supported()
 * before trying a change. The factory ignores the name it is given.
 */
#include "corvane_skyloom/platform/run_key.h"

namespace corvane_skyloom::platform {

namespace {

// Only Windows starts programs from a Run key.
class UnsupportedRunKey final : public RunKey {
 public:
  bool supported() const override { return false; }
  std::optional<std::string> read(std::string_view) override { return std::nullopt; }
  void write(std::string_view, std::string_view) override {
    throw RunKeyError("start with Windows is available only on Windows");
  }
  void remove(std::string_view) override {
    throw RunKeyError("start with Windows is available only on Windows");
  }
  bool turned_off_by_user(std::string_view) override { return false; }
  void turn_on_for_user(std::string_view) override {
    throw RunKeyError("start with Windows is available only on Windows");
  }
};

}  // namespace

std::unique_ptr<RunKey> open_user_run_key(std::string_view) {
  return std::make_unique<UnsupportedRunKey>();
}

}  // namespace corvane_skyloom::platform
