// settings.json as it may be found: any bytes. Loading never fails and gives an object; saving
// what was loaded and loading again gives the same object (nothing lost or changed on the way),
// and the service address read from it never ends in "/".
#include <fstream>
#include <string>

#include "corvane_skyloom/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  skyloom_fuzz::CapturedLog::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace corvane_skyloom;
  {
    std::ofstream out(config::settings_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  nlohmann::ordered_json loaded;
  std::string base;
  try {
    loaded = config::load_settings();
    base = config::api_base();
  } catch (const std::exception& error) {
    skyloom_fuzz::fail("loading the settings threw", error.what());
  }
  skyloom_fuzz::require(loaded.is_object(), "the settings are not an object");
  skyloom_fuzz::require(base.empty() || base.back() != '/', "the address ends in '/'", base);

  config::save_settings(loaded);
  const nlohmann::ordered_json again = config::load_settings();
  skyloom_fuzz::require(again == loaded, "saving and loading changed the settings",
                        loaded.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The text written is the program's own form: writing it again changes nothing.
  const std::string text = config::serialize_settings(again, "\n");
  skyloom_fuzz::require(
      config::serialize_settings(nlohmann::ordered_json::parse(text), "\n") == text,
      "the settings text is not stable");
  skyloom_fuzz::CapturedLog::instance().take();
  return 0;
}
