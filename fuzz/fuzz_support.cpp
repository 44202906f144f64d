#include "fuzz_support.h"

#include <sanitizer/common_interface_defs.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "corvane_skyloom/logging_setup.h"

namespace skyloom_fuzz {

namespace logging = corvane_skyloom::logging_setup;

const std::string& private_data_folder() {
  // Never destroyed: the clean-up at exit still needs it.
  static const std::string& folder = *new std::string([] {
    std::string pattern = (std::filesystem::temp_directory_path() / "skyloom-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot create a private data folder");
    setenv("APPDATA", pattern.c_str(), 1);
    setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
    unsetenv("CORVANE_API_BASE");
    const std::string made = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(private_data_folder(), ignored);
    });
    return made;
  }());
  return folder;
}

void fail(std::string_view what, std::string_view detail) {
  const std::string text = "skyloom fuzz finding: " + std::string(what) +
                           (detail.empty() ? "" : " [" + std::string(detail) + "]");
  // The sanitizers' report channel is the one libFuzzer keeps open for the findings.
  __sanitizer_report_error_summary(text.c_str());
  std::abort();
}

std::string leaked_piece(std::string_view output, std::string_view input, std::string_view secret) {
  constexpr std::size_t PIECE = 5;
  // The prefix is public and stays in the masked form: a piece may not be made up with its
  // letters (outside text ending in "Yb6H" before a masked "crvn_dev_…" is no leak).
  constexpr std::string_view PREFIX =
      PLANTED_TOKEN.substr(0, PLANTED_TOKEN.size() - PLANTED_SECRET.size());
  std::string seen(output);
  for (auto at = seen.find(PREFIX); at != std::string::npos; at = seen.find(PREFIX, at + 1)) {
    seen.replace(at, PREFIX.size(), std::string(PREFIX.size(), '\x01'));
  }
  // The log writes a control character of outside text as "\u000b": the escape's hex digits
  // then stand beside the outside text's letters, and are no more a leak than those letters.
  std::string escaped_input;
  for (const char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      escaped_input += escape;
    } else {
      escaped_input += c;
    }
  }
  for (std::size_t at = 0; at + PIECE <= secret.size(); ++at) {
    const std::string_view piece = secret.substr(at, PIECE);
    if (seen.find(piece) != std::string::npos && input.find(piece) == std::string_view::npos &&
        escaped_input.find(piece) == std::string::npos) {
      return std::string(piece);
    }
  }
  return {};
}

class CapturedLog::Output final : public logging::LogOutput {
 public:
  explicit Output(CapturedLog& log) : log_(log) {}

 protected:
  void write(const logging::LogRecord& record) override {
    std::lock_guard guard(log_.lock_);
    log_.messages_.push_back(record.message + "\n" + record.trace);
  }

 private:
  CapturedLog& log_;
};

CapturedLog::CapturedLog() {
  private_data_folder();
  logging::get_logger().add_output(std::make_unique<Output>(*this));
}

CapturedLog& CapturedLog::instance() {
  static CapturedLog* log = new CapturedLog();
  return *log;
}

std::vector<std::string> CapturedLog::take() {
  std::lock_guard guard(lock_);
  return std::exchange(messages_, {});
}

}  // namespace skyloom_fuzz
