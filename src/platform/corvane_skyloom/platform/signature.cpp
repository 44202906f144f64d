#include "corvane_skyloom/platform/signature.h"

#include <algorithm>
#include <cstddef>

namespace corvane_skyloom::platform {

namespace {

constexpr std::uint8_t DER_SEQUENCE = 0x30;
constexpr std::uint8_t DER_INTEGER = 0x02;
constexpr std::size_t SCALAR_BYTES = 32;

// The order n of P-256's base point: r and s lie in 1 ... n-1.
constexpr std::array<std::uint8_t, SCALAR_BYTES> P256_ORDER = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// Reads one INTEGER at `at` into the 32 bytes of `out` (right-aligned) and moves `at` past it.
// Only the minimal, positive, short-form encoding of a value in 1 ... n-1 is read.
bool read_scalar(std::span<const std::uint8_t> der, std::size_t& at, std::uint8_t* out) {
  if (der.size() - at < 2 || der[at] != DER_INTEGER) return false;
  const std::size_t length = der[at + 1];
  at += 2;
  if (length == 0 || length > SCALAR_BYTES + 1 || der.size() - at < length) return false;
  auto value = der.subspan(at, length);
  at += length;
  if (value[0] & 0x80) return false;  // negative
  if (value[0] == 0x00) {
    // A leading zero only to keep a set top bit from reading as the sign.
    if (value.size() == 1 || !(value[1] & 0x80)) return false;
    value = value.subspan(1);
  }
  if (value.size() > SCALAR_BYTES) return false;
  std::array<std::uint8_t, SCALAR_BYTES> scalar{};
  std::copy(value.begin(), value.end(), scalar.end() - static_cast<std::ptrdiff_t>(value.size()));
  if (!std::lexicographical_compare(scalar.begin(), scalar.end(), P256_ORDER.begin(),
                                    P256_ORDER.end())) {
    return false;
  }
  std::copy(scalar.begin(), scalar.end(), out);
  return true;  // zero cannot get here: its minimal form "02 01 00" was refused above
}

void write_scalar(std::span<const std::uint8_t> scalar, std::vector<std::uint8_t>& out) {
  auto first = std::find_if(scalar.begin(), scalar.end(), [](std::uint8_t b) { return b != 0; });
  if (first == scalar.end()) first = scalar.end() - 1;  // zero is one zero byte
  const bool sign_byte = (*first & 0x80) != 0;
  out.push_back(DER_INTEGER);
  out.push_back(static_cast<std::uint8_t>((scalar.end() - first) + (sign_byte ? 1 : 0)));
  if (sign_byte) out.push_back(0x00);
  out.insert(out.end(), first, scalar.end());
}

}  // namespace

std::optional<P256Signature> ecdsa_der_to_raw(std::span<const std::uint8_t> der) {
  // Short-form lengths only: the longest signature's contents (70 bytes) stay below 128.
  if (der.size() < 2 || der.size() > MAX_DER_SIGNATURE_BYTES || der[0] != DER_SEQUENCE ||
      der[1] != der.size() - 2) {
    return std::nullopt;
  }
  P256Signature raw{};
  std::size_t at = 2;
  if (!read_scalar(der, at, raw.data()) || !read_scalar(der, at, raw.data() + SCALAR_BYTES) ||
      at != der.size()) {
    return std::nullopt;
  }
  return raw;
}

std::vector<std::uint8_t> ecdsa_raw_to_der(const P256Signature& raw) {
  std::vector<std::uint8_t> integers;
  write_scalar(std::span(raw).first(SCALAR_BYTES), integers);
  write_scalar(std::span(raw).last(SCALAR_BYTES), integers);
  std::vector<std::uint8_t> der = {DER_SEQUENCE, static_cast<std::uint8_t>(integers.size())};
  der.insert(der.end(), integers.begin(), integers.end());
  return der;
}

}  // namespace corvane_skyloom::platform
