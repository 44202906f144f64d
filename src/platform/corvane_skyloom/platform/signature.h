// ECDSA P-256 signatures over SHA-256, as the update feed is signed, and SHA-256 itself, from the
// system's cryptography (CNG on Windows, OpenSSL's libcrypto elsewhere).
//
//   auto raw = platform::ecdsa_der_to_raw(signature_file_bytes);   // nothing unless strict DER
//   if (raw && verifier.verify_p256_sha256(key_point, feed_bytes, *raw)) trust(feed_bytes);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvane_skyloom::platform {

// A P-256 public key as its uncompressed point: 0x04, then X and Y, 32 bytes each, big-endian.
using P256Point = std::array<std::uint8_t, 65>;
// A P-256 signature as CNG takes it: r, then s, 32 bytes each, big-endian.
using P256Signature = std::array<std::uint8_t, 64>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// The longest DER form of a P-256 signature: SEQUENCE { INTEGER r, INTEGER s }, each integer 33
// bytes with its sign byte.
inline constexpr std::size_t MAX_DER_SIGNATURE_BYTES = 72;

// r and s from the DER form that `openssl dgst -sign` writes, read strictly, so that both
// platforms verify the very same bytes: one SEQUENCE of two INTEGERs with short-form lengths that
// match exactly, each integer positive and minimally encoded, both in 1 ... n-1 (n the curve's
// order), nothing after the sequence. Anything else, the raw 64-byte form included, gives nothing.
std::optional<P256Signature> ecdsa_der_to_raw(std::span<const std::uint8_t> der);
// The one DER form of `raw` (r and s each minimal, with a zero byte where the top bit is set).
std::vector<std::uint8_t> ecdsa_raw_to_der(const P256Signature& raw);

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;

  // Whether `signature` is a valid ECDSA signature by `public_key` over SHA-256 of `message`.
  // False for every failure, a key that is not a point on the curve included. Any thread.
  virtual bool verify_p256_sha256(const P256Point& public_key,
                                  std::span<const std::uint8_t> message,
                                  const P256Signature& signature) const = 0;

  // SHA-256 of `bytes`. Throws std::runtime_error when the system's cryptography fails.
  virtual Sha256Digest sha256(std::span<const std::uint8_t> bytes) const = 0;
};

// The platform's own: CNG (bcrypt) on Windows, libcrypto elsewhere.
std::unique_ptr<SignatureVerifier> make_signature_verifier();

}  // namespace corvane_skyloom::platform
