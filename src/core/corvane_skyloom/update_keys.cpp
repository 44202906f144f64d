#include "corvane_skyloom/update_keys.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/text.h"

// Set for update_keys.cpp alone, in the update test builds only (CMakeLists.txt).
#ifndef SKYLOOM_TRUST_UPDATE_TEST_KEY
#define SKYLOOM_TRUST_UPDATE_TEST_KEY 0
#endif

namespace corvane_skyloom::update_keys {

namespace {

// Whether this build reads CORVANE_UPDATE_TEST_KEY: development builds do, and the packaged
// executable of an update test build; the executable users download never does.
constexpr bool READS_TEST_KEY = !config::PACKAGED_BUILD || SKYLOOM_TRUST_UPDATE_TEST_KEY != 0;

constexpr std::string_view PEM_BEGIN = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view PEM_END = "-----END PUBLIC KEY-----";

// SubjectPublicKeyInfo { id-ecPublicKey, prime256v1 } up to the BIT STRING's contents, which are
// the 65-byte uncompressed point.
constexpr std::array<std::uint8_t, 26> P256_SPKI_PREFIX = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding, line ends and spaces between the characters ignored.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::string symbols;
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    symbols.push_back(c);
  }
  if (symbols.empty() || symbols.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && symbols[symbols.size() - 1 - padding] == '=')
    ++padding;
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols.size() - padding; ++i) {
    const int value = base64_value(symbols[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
    }
  }
  // Bits left over after the last byte must be zero, or two texts would give the same bytes.
  if ((bits & ((1u << bit_count) - 1u)) != 0) return std::nullopt;
  return bytes;
}

std::optional<std::string> read_key_file(const std::string& path_text) {
  std::ifstream in(text::path_from_utf8(path_text), std::ios::binary);
  if (!in) return std::nullopt;
  std::string contents(MAX_KEY_FILE_BYTES + 1, '\0');
  in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
  contents.resize(static_cast<std::size_t>(in.gcount()));
  if (contents.size() > MAX_KEY_FILE_BYTES) return std::nullopt;
  return contents;
}

}  // namespace

std::optional<platform::P256Point> p256_point_from_pem(std::string_view pem) {
  const auto begin = pem.find(PEM_BEGIN);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::string_view after_begin = pem.substr(begin + PEM_BEGIN.size());
  const auto end = after_begin.find(PEM_END);
  if (end == std::string_view::npos) return std::nullopt;
  const auto der = decode_base64(after_begin.substr(0, end));
  if (!der || der->size() != P256_SPKI_PREFIX.size() + sizeof(platform::P256Point) ||
      !std::equal(P256_SPKI_PREFIX.begin(), P256_SPKI_PREFIX.end(), der->begin())) {
    return std::nullopt;
  }
  platform::P256Point point{};
  std::copy(der->begin() + P256_SPKI_PREFIX.size(), der->end(), point.begin());
  if (point[0] != 0x04) return std::nullopt;  // compressed and hybrid forms are not taken
  return point;
}

std::vector<platform::P256Point> trusted_keys(bool packaged_build,
                                              const std::optional<std::string>& test_key_pem) {
  std::vector<platform::P256Point> keys = {RELEASE_KEY};
  if (packaged_build || !test_key_pem) return keys;
  if (const auto point = p256_point_from_pem(*test_key_pem); point && *point != RELEASE_KEY) {
    keys.push_back(*point);
  }
  return keys;
}

std::vector<platform::P256Point> trusted_keys() {
  if constexpr (!READS_TEST_KEY) {
    return trusted_keys(true, std::nullopt);
  } else {
    const auto path = platform::env_var(TEST_KEY_ENV);
    if (!path || path->empty()) return trusted_keys(false, std::nullopt);
    const auto pem = read_key_file(*path);
    if (!pem || !p256_point_from_pem(*pem)) {
      get_logger().warning("%s names %s, which holds no P-256 public key; it is not trusted",
                           std::string(TEST_KEY_ENV), *path);
    }
    return trusted_keys(false, pem);
  }
}

}  // namespace corvane_skyloom::update_keys
