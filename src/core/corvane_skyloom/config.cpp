#include "corvane_skyloom/config.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "corvane_skyloom/json_shape.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/private_file.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom::config {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_empty_env(std::string_view name) {
  auto value = platform::env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

fs::path base_dir() {
  if (auto appdata = non_empty_env("APPDATA")) return text::path_from_utf8(*appdata);
  if (auto xdg = non_empty_env("XDG_CONFIG_HOME")) return text::path_from_utf8(*xdg);
  return platform::home_dir() / ".config";
}

fs::path ensure_dir(const fs::path& dir) {
  fs::create_directories(dir);
  // create_directories is satisfied by an existing path of any kind; a file in the way is an error.
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("not a directory", dir,
                               std::make_error_code(std::errc::not_a_directory));
  }
  return dir;
}

void append_hex4(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

// Decodes one code point of UTF-8 at `i`; ill-formed bytes decode as U+FFFD, one byte at a time.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  if (i + length > s.size() || !text::is_valid_utf8(s.substr(i, length))) {
    ++i;
    return U'\uFFFD';
  }
  char32_t code = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k)
    code = (code << 6) | (byte(i + k) & 0x3F);
  i += length;
  return code;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
          const char32_t v = c - 0x10000;
          append_hex4(out, 0xD800 + static_cast<unsigned>(v >> 10));
          append_hex4(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
          append_hex4(out, static_cast<unsigned>(c));
        }
    }
  }
  out += '"';
}

void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
  } else {
    out += text::format_double(value);
  }
}

void append_value(std::string& out, const nlohmann::ordered_json& value, int depth,
                  std::string_view line_end) {
  const auto indent = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += line_end;
        indent(depth + 1);
        append_string(out, key);
        out += ": ";
        append_value(out, member, depth + 1, line_end);
      }
      out += line_end;
      indent(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        out += line_end;
        indent(depth + 1);
        append_value(out, element, depth + 1, line_end);
      }
      out += line_end;
      indent(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      append_number(out, value.get<double>());
      return;
    default:  // null, discarded, binary
      out += "null";
      return;
  }
}

// Python-like truthiness: null, false, 0, "", [] and {} count as not given.
bool is_given(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return !value.empty();  // arrays and objects
  }
}

}  // namespace

fs::path data_dir() {
  return ensure_dir(base_dir() / "Corvane" / "Skyloom");
}

fs::path log_dir() {
  return ensure_dir(data_dir() / "logs");
}

fs::path settings_path() {
  return data_dir() / "settings.json";
}

std::string serialize_settings(const nlohmann::ordered_json& value, std::string_view line_end) {
  std::string out;
  append_value(out, value, 0, line_end);
  return out;
}

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// What is on disk: nothing, a file that cannot be read, or the file's bytes.
struct StoredSettings {
  enum class Kind { Missing, Unreadable, Read } kind = Kind::Missing;
  std::string bytes;
  std::error_code error;
};

StoredSettings read_stored(const fs::path& path) {
  StoredSettings stored;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return stored;
  stored.kind = StoredSettings::Kind::Unreadable;
  if (error) {
    stored.error = error;
    return stored;
  }
  if (!fs::is_regular_file(status)) {
    stored.error = std::make_error_code(std::errc::is_a_directory);
    return stored;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A file that another program holds (an antivirus scan) or that we may not read.
    stored.error = std::make_error_code(std::errc::permission_denied);
    return stored;
  }
  stored.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    stored.error = std::make_error_code(std::errc::io_error);
    return stored;
  }
  stored.kind = StoredSettings::Kind::Read;
  return stored;
}

// The settings object in `bytes`, or nothing when they hold none. A leading byte-order mark, which
// editors on Windows write, is skipped. A hand-edited file nested deeper than the bounds would
// otherwise be walked, key by key, by the recursive writer at the next save.
std::optional<nlohmann::ordered_json> parse_settings(std::string_view bytes) {
  if (bytes.starts_with(UTF8_BOM)) bytes.remove_prefix(UTF8_BOM.size());
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  if (!json_shape::fits(bytes, MAX_SETTINGS_DEPTH, MAX_SETTINGS_VALUES)) return std::nullopt;
  auto parsed = nlohmann::ordered_json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // Valid JSON that is not an object (an array, a number) carries no settings.
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

bool is_blank(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Keeps `bytes` as the newest broken copy; the older copies move one place up and the oldest
// kept one goes. A copy that cannot be moved is overwritten, so the newest is always kept.
void keep_broken_copy(std::string_view bytes) {
  std::error_code ignored;
  fs::remove(broken_settings_path(BROKEN_SETTINGS_KEPT - 1), ignored);
  for (int age = BROKEN_SETTINGS_KEPT - 2; age >= 0; --age) {
    if (fs::exists(broken_settings_path(age), ignored)) {
      fs::rename(broken_settings_path(age), broken_settings_path(age + 1), ignored);
    }
  }
  platform::replace_file(broken_settings_path(), bytes);
}

}  // namespace

fs::path broken_settings_path(int age) {
  std::string name = "settings.json.broken";
  if (age > 0) name += "." + std::to_string(age);
  return data_dir() / name;
}

nlohmann::ordered_json load_settings() {
  auto empty = nlohmann::ordered_json::object();
  try {
    const StoredSettings stored = read_stored(settings_path());
    if (stored.kind != StoredSettings::Kind::Read) return empty;
    auto parsed = parse_settings(stored.bytes);
    return parsed ? std::move(*parsed) : empty;
  } catch (...) {
    return empty;
  }
}

void save_settings(const nlohmann::ordered_json& values) {
  if (!values.is_object()) throw std::invalid_argument("settings values must be a JSON object");
  const fs::path path = settings_path();
  const StoredSettings stored = read_stored(path);
  if (stored.kind == StoredSettings::Kind::Unreadable) {
    // Its keys would be lost: the file stays as it is, and this save fails.
    get_logger().error("Settings file %s cannot be read (%s); it is left unchanged", path,
                       stored.error.message());
    throw fs::filesystem_error("cannot read settings file", path, stored.error);
  }
  nlohmann::ordered_json merged = nlohmann::ordered_json::object();
  if (stored.kind == StoredSettings::Kind::Read) {
    if (auto parsed = parse_settings(stored.bytes)) {
      merged = std::move(*parsed);
    } else if (!is_blank(stored.bytes)) {
      // Keys the user can still recover by hand.
      keep_broken_copy(stored.bytes);
      get_logger().warning("Settings file %s could not be parsed; kept it as %s", path,
                           broken_settings_path());
    }
  }
  for (const auto& [key, value] : values.items())
    merged[key] = value;
  platform::remove_leftover_temporaries(path);
  platform::remove_leftover_temporaries(broken_settings_path());
  platform::replace_file(path, serialize_settings(merged, platform::text_line_end()));
}

std::optional<std::string> text_setting(const nlohmann::ordered_json& settings,
                                        std::string_view key) {
  if (!settings.is_object()) return std::nullopt;
  const auto found = settings.find(key);
  if (found == settings.end() || !found->is_string() ||
      found->get_ref<const std::string&>().empty())
    return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> text_setting(std::string_view key) {
  return text_setting(load_settings(), key);
}

std::string api_base() {
  std::string base;
  if (auto from_env = non_empty_env(API_BASE_ENV)) {
    base = *from_env;
  } else {
    const auto settings = load_settings();
    const auto it = settings.find("api_base");
    // A value that is not text cannot be an address: the next fallback is used.
    if (it != settings.end() && is_given(*it) && it->is_string()) {
      base = it->get<std::string>();
    } else {
      base = std::string(DEFAULT_API_BASE);
    }
  }
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

}  // namespace corvane_skyloom::config
