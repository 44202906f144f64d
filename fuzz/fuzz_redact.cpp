// Token masking wherever text leaves the program: `redact`, a log record as the file receives it
// and the diagnostics report. The planted token is put into fuzzed text (glued to other
// characters, twice, without its prefix in the report); no five-character piece of it survives
// that the text did not hold already, and masking what was masked changes nothing.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "corvane_skyloom/diagnostics.h"
#include "corvane_skyloom/logging_setup.h"
#include "fuzz_support.h"

namespace {

using namespace corvane_skyloom;

// Fuzzed text with whole copies of the token between its pieces (a copy cut in two by another
// is no longer the token, so copies never land inside each other).
std::string planted(FuzzedDataProvider& data, std::string_view token) {
  std::string text = data.ConsumeRandomLengthString(256);
  const int count = data.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < count; ++i) {
    text += token;
    text += data.ConsumeRandomLengthString(128);
  }
  return text;
}

void require_masked(std::string_view output, std::string_view input, std::string_view where) {
  const std::string piece = skyloom_fuzz::leaked_piece(output, input);
  skyloom_fuzz::require(piece.empty(), "a piece of the token survived",
                        std::string(where) + ": " + piece + " in: " + std::string(output));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  skyloom_fuzz::CapturedLog::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  FuzzedDataProvider data(bytes, size);
  const std::string token(skyloom_fuzz::PLANTED_TOKEN);

  // redact itself.
  const std::string text = planted(data, token);
  const std::string masked = redact(text);
  require_masked(masked, input, "redact");
  skyloom_fuzz::require(redact(masked) == masked, "masking twice changed the text");

  // A record through the logger: format, arguments and trace, as the outputs receive it.
  const std::string format = data.ConsumeRandomLengthString(64);
  const std::string argument = planted(data, token);
  get_logger().warning(format, argument, text);
  try {
    throw std::runtime_error(planted(data, token));
  } catch (...) {
    get_logger().exception("Unhandled engine error: %s", argument);
  }
  // The log writes control characters escaped ("\x14" as "\u0014"): text the escapes and the
  // input's own characters make up together was the input's already.
  const std::string logged_input = input + logging_setup::escape_control_characters(input);
  for (const auto& message : skyloom_fuzz::CapturedLog::instance().take()) {
    require_masked(message, logged_input, "log");
    logging_setup::LogRecord record{logging_setup::Level::Info, {}, message, {}};
    require_masked(logging_setup::format_record(record), logged_input, "log line");
  }

  // The report, with the application's own token everywhere a text can carry it; the token may
  // also be one without the usual prefix (a store written by another version).
  const std::string own =
      data.ConsumeBool() ? token : token.substr(logging_setup::DEVICE_TOKEN_PREFIX.size());
  Snapshot snapshot;
  snapshot.message = planted(data, own);
  snapshot.last_api_error = planted(data, own);
  snapshot.last_server_response = planted(data, own);
  const SkyloomApi::Trail trail = {{"endpoint", planted(data, own)},
                                   {"failure", planted(data, own)},
                                   {"status", "HTTP 500"},
                                   {"started", "10:00:00"}};
  diagnostics::Sources sources;
  sources.api_base = [&] { return argument; };
  sources.storage_backend = [] { return std::string("fake vault"); };
  sources.start_with_windows = [] { return std::string("Disabled"); };
  sources.log_folder = [] { return std::filesystem::path("/logs"); };
  sources.host = [] { return diagnostics::HostFacts{}; };
  const std::string report = diagnostics::format_report(diagnostics::collect_report(
      snapshot, own, std::optional<std::string>(planted(data, own)), "FUZZ-PC", trail, sources));
  require_masked(report, input, "report");
  skyloom_fuzz::CapturedLog::instance().take();
  return 0;
}
