// What every fuzz target shares: a private data folder, a log that is captured rather than
// shown, the planted device token and the check that no piece of it leaked, and failure reports
// that reach libFuzzer's output even with the target's standard error closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace skyloom_fuzz {

// A token in the service's shape. Its part after the prefix is what must never be seen.
inline constexpr std::string_view PLANTED_TOKEN = "crvn_dev_Qz7vKp2mWx9LtR4nYb6HcJ3s";
inline constexpr std::string_view PLANTED_SECRET = PLANTED_TOKEN.substr(9);

// Points APPDATA and XDG_CONFIG_HOME at a folder of this process, once; returns it.
const std::string& private_data_folder();

// Reports `what` as a finding and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});
inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

// The first five-character piece of `secret` that occurs in `output` but not in `input` (what the
// outside world itself supplied), or "" when none does.
std::string leaked_piece(std::string_view output, std::string_view input,
                         std::string_view secret = PLANTED_SECRET);

// The messages the program's logger writes, after its masking; attached for the whole process.
class CapturedLog {
 public:
  static CapturedLog& instance();
  std::vector<std::string> take();

 private:
  CapturedLog();
  class Output;
  std::mutex lock_;
  std::vector<std::string> messages_;
};

}  // namespace skyloom_fuzz
