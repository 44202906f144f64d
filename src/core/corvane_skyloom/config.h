// Compiled-in constants, the per-user data folders, settings.json and the service address.
// Nothing here is cached: the environment and the settings file are read afresh at every call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane_skyloom/version.h"

// The build passes whether this is the packaged executable that users download; the version
// comes from the VERSION file through version.h.
#ifndef SKYLOOM_PACKAGED_BUILD
#define SKYLOOM_PACKAGED_BUILD 0
#endif

namespace corvane_skyloom {

inline constexpr std::string_view APP_NAME = "Corvane Skyloom";

namespace config {

inline constexpr std::string_view APP_NAME = corvane_skyloom::APP_NAME;
inline constexpr const std::string_view& VERSION = corvane_skyloom::VERSION;
inline constexpr std::string_view BUILD_CHANNEL = "test build";
// True only in the executable built for download (the windows-release preset).
inline constexpr bool PACKAGED_BUILD = SKYLOOM_PACKAGED_BUILD != 0;
inline constexpr std::string_view DEFAULT_API_BASE = "https://api.corvane.com";

inline constexpr double CONNECT_TIMEOUT_S = 8.0;
inline constexpr double READ_TIMEOUT_S = 15.0;
// The whole of one exchange with the service: connecting, sending and the complete answer. The
// per-read time-out alone lets a server that drips a byte at a time hold a request for hours.
inline constexpr double EXCHANGE_DEADLINE_S = 30.0;
// The pairing exchange, shorter: it ends inside the pairing window's 25 s wait, with time left to
// store the token, so no pairing succeeds after the window has said it timed out.
inline constexpr double PAIR_EXCHANGE_DEADLINE_S = 20.0;
inline constexpr double TELEMETRY_INTERVAL_S = 1.0;
inline constexpr double HIFREQ_INTERVAL_S = 0.066;
inline constexpr int HIFREQ_READS = 13;
inline constexpr double HEARTBEAT_INTERVAL_S = 30.0;
inline constexpr double ACTIVE_FLIGHT_POLL_S = 15.0;
inline constexpr double SIM_RECONNECT_INTERVAL_S = 5.0;

// The environment variable that overrides the service address.
inline constexpr std::string_view API_BASE_ENV = "CORVANE_API_BASE";

// Base folder (APPDATA, else XDG_CONFIG_HOME, else ~/.config) / Corvane / Skyloom, created with
// every missing parent. Creation failures throw std::filesystem::filesystem_error.
std::filesystem::path data_dir();
// data_dir() / logs, created likewise.
std::filesystem::path log_dir();
// data_dir() / settings.json; the file itself is created by the first save.
std::filesystem::path settings_path();

// settings.json is held to the bounds that service answers get: a file nested deeper or holding
// more values (objects, arrays and scalars) than this cannot be parsed.
inline constexpr int MAX_SETTINGS_DEPTH = 64;
inline constexpr std::size_t MAX_SETTINGS_VALUES = 10000;
// How many copies of settings files that could not be parsed are kept.
inline constexpr int BROKEN_SETTINGS_KEPT = 3;

// data_dir() / settings.json.broken, the newest settings file that could not be parsed; with
// `age` 1 and 2, settings.json.broken.1 and .2, the ones before it.
std::filesystem::path broken_settings_path(int age = 0);

// The settings object. Never fails: a missing, unreadable, non-UTF-8, invalid, non-object or
// out-of-bounds file reads as an empty object. A leading UTF-8 byte-order mark is skipped.
nlohmann::ordered_json load_settings();
// Merges `values` (an object) into the stored settings and replaces the file atomically (a flushed
// temporary file moved over it), so a crash never leaves it empty; temporary files an earlier
// crash left are removed. Existing keys keep their place; new keys are appended in the order
// `values` holds them. A file that cannot be parsed is first kept as settings.json.broken
// (WARNING), the copies before it moving to .broken.1 and .broken.2. A file that exists but cannot
// be read is never overwritten: the save logs an ERROR and throws. Failures to create the folder
// or write the file throw.
void save_settings(const nlohmann::ordered_json& values);

// The setting `key` of `settings` when it is a non-empty text; nothing for any other value, a
// missing key or settings that are not an object.
std::optional<std::string> text_setting(const nlohmann::ordered_json& settings,
                                        std::string_view key);
// The same from the stored settings.
std::optional<std::string> text_setting(std::string_view key);

// CORVANE_API_BASE, else the "api_base" setting, else DEFAULT_API_BASE; every trailing "/" removed.
std::string api_base();

// The exact text save_settings writes for `value`: two-space indentation, ASCII-only strings with
// lower-case \u escapes, integers as integers, fractions in shortest round-trip form, "{}" / "[]"
// when empty, no final line end. `line_end` separates the lines.
std::string serialize_settings(const nlohmann::ordered_json& value, std::string_view line_end);

}  // namespace config
}  // namespace corvane_skyloom
