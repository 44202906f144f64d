/*
 * Checks ECDSA P-256 signatures over SHA-256 and computes SHA-256 digests with Windows' CNG
 * library. Verification hashes the message, imports the raw public point as a CNG key and compares
 * the signature against the digest. The verifier keeps no state: providers and keys are opened for
 * a call and closed by their owning handles when it ends.
 */
#include "corvane_skyloom/platform/signature.h"

#include <windows.h>
// windows.h first: bcrypt.h uses its types.
#include <bcrypt.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "corvane_skyloom/platform/unique_handle.h"

namespace corvane_skyloom::platform {

namespace {

void close_algorithm(BCRYPT_ALG_HANDLE algorithm) {
  BCryptCloseAlgorithmProvider(algorithm, 0);
}
void destroy_key(BCRYPT_KEY_HANDLE key) {
  BCryptDestroyKey(key);
}
using Algorithm = Unique<BCRYPT_ALG_HANDLE, close_algorithm>;
using Key = Unique<BCRYPT_KEY_HANDLE, destroy_key>;

// Negative NTSTATUS values are warnings or errors; zero and above are success or information.
bool succeeded(NTSTATUS status) {
  return status >= 0;
}

Algorithm open_algorithm(const wchar_t* name) {
  Algorithm algorithm;
  if (!succeeded(BCryptOpenAlgorithmProvider(algorithm.put(), name, nullptr, 0))) return {};
  return algorithm;
}

// BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y (the point without its leading 0x04).
Key import_p256(const Algorithm& ecdsa, const P256Point& point) {
  // 0x04 marks an uncompressed point, the one form that carries both coordinates in full.
  if (point[0] != 0x04) return {};
  constexpr ULONG COORDINATE_BYTES = 32;
  // The header's 8 bytes plus 2 * 32 make 72. The import expects the coordinates directly behind
  // the header.
  unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 2 * COORDINATE_BYTES] = {};
  const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, COORDINATE_BYTES};
  std::memcpy(blob, &header, sizeof(header));
  std::memcpy(blob + sizeof(header), point.data() + 1, 2 * COORDINATE_BYTES);
  Key key;
  if (!succeeded(BCryptImportKeyPair(ecdsa.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, key.put(), blob,
                                     sizeof(blob), 0))) {
    return {};
  }
  return key;
}

bool hash_sha256(std::span<const std::uint8_t> bytes, Sha256Digest& digest) {
  const Algorithm sha256 = open_algorithm(BCRYPT_SHA256_ALGORITHM);
  // CNG takes a 32-bit length; without this check the cast below would cut a longer input short
  // and hash only part of it.
  if (!sha256 || bytes.size() > std::numeric_limits<ULONG>::max()) return false;
  // BCryptHash takes a non-const pointer but only reads the input.
  return succeeded(BCryptHash(
      sha256.get(), nullptr, 0, const_cast<PUCHAR>(reinterpret_cast<const UCHAR*>(bytes.data())),
      static_cast<ULONG>(bytes.size()), digest.data(), static_cast<ULONG>(digest.size())));
}

class CngVerifier final : public SignatureVerifier {
 public:
  // False covers a wrong signature as well as a malformed key or a CNG failure; the caller cannot
  // tell them apart.
  bool verify_p256_sha256(const P256Point& public_key, std::span<const std::uint8_t> message,
                          const P256Signature& signature) const override {
    Sha256Digest digest{};
    if (!hash_sha256(message, digest)) return false;
    const Algorithm ecdsa = open_algorithm(BCRYPT_ECDSA_P256_ALGORITHM);
    if (!ecdsa) return false;
    // Declared after `ecdsa`, so the key is destroyed before its provider is closed.
    const Key key = import_p256(ecdsa, public_key);
    if (!key) return false;
    P256Signature r_then_s = signature;  // BCryptVerifySignature takes it non-const
    // STATUS_SUCCESS only: a changed byte gives STATUS_INVALID_SIGNATURE.
    return BCryptVerifySignature(key.get(), nullptr, digest.data(),
                                 static_cast<ULONG>(digest.size()), r_then_s.data(),
                                 static_cast<ULONG>(r_then_s.size()), 0) == 0;
  }

  // Throws on failure, since an all-zero digest would look like a result.
  Sha256Digest sha256(std::span<const std::uint8_t> bytes) const override {
    Sha256Digest digest{};
    if (!hash_sha256(bytes, digest)) throw std::runtime_error("SHA-256 failed in CNG");
    return digest;
  }
};

}  // namespace

std::unique_ptr<SignatureVerifier> make_signature_verifier() {
  return std::make_unique<CngVerifier>();
}

}  // namespace corvane_skyloom::platform
