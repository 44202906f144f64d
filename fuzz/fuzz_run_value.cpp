// The Run value as another program or the user may have left it: any text. Reading it never
// fails, and reconciling start-with-Windows leaves exactly the program's own command when it is
// wanted and no value when it is not.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>

#include "corvane_skyloom/startup.h"
#include "fuzz_support.h"

namespace {

class ScriptedRunKey final : public corvane_skyloom::platform::RunKey {
 public:
  std::map<std::string, std::string, std::less<>> values;
  bool supported() const override { return true; }
  std::optional<std::string> read(std::string_view name) override {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  void write(std::string_view name, std::string_view data) override {
    values[std::string(name)] = std::string(data);
  }
  void remove(std::string_view name) override {
    const auto found = values.find(name);
    if (found != values.end()) values.erase(found);
  }
  bool turned_off_by_user(std::string_view) override { return false; }
  void turn_on_for_user(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  skyloom_fuzz::CapturedLog::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace corvane_skyloom;
  FuzzedDataProvider data(bytes, size);
  const bool wanted = data.ConsumeBool();
  ScriptedRunKey key;
  key.values[std::string(startup::VALUE_NAME)] = data.ConsumeRemainingBytesAsString();

  (void)startup::registered_command(key);
  (void)startup::status_text(key);
  skyloom_fuzz::require(startup::set_start_with_windows(key, wanted), "reconciling failed");
  const auto now = key.read(startup::VALUE_NAME);
  if (wanted) {
    skyloom_fuzz::require(now == startup::command_line(), "the Run value is not our command");
  } else {
    skyloom_fuzz::require(!now.has_value(), "the Run value stayed");
  }
  skyloom_fuzz::CapturedLog::instance().take();
  return 0;
}
