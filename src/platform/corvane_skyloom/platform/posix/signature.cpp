#include "corvane_skyloom/platform/signature.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>

#include "corvane_skyloom/platform/unique_handle.h"

namespace corvane_skyloom::platform {

namespace {

using Key = Unique<EVP_PKEY*, EVP_PKEY_free>;
using DigestContext = Unique<EVP_MD_CTX*, EVP_MD_CTX_free>;

// SubjectPublicKeyInfo { id-ecPublicKey, prime256v1 } up to the point's BIT STRING contents:
// with the 65-byte point after it, the DER form of a P-256 public key.
constexpr std::array<std::uint8_t, 26> P256_SPKI_PREFIX = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

Key p256_key(const P256Point& point) {
  std::array<std::uint8_t, P256_SPKI_PREFIX.size() + sizeof(P256Point)> der{};
  std::copy(P256_SPKI_PREFIX.begin(), P256_SPKI_PREFIX.end(), der.begin());
  std::copy(point.begin(), point.end(), der.begin() + P256_SPKI_PREFIX.size());
  const unsigned char* cursor = der.data();
  // Checks that the point lies on the curve.
  return Key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
}

class OpenSslVerifier final : public SignatureVerifier {
 public:
  bool verify_p256_sha256(const P256Point& public_key, std::span<const std::uint8_t> message,
                          const P256Signature& signature) const override {
    const Key key = p256_key(public_key);
    const DigestContext context(EVP_MD_CTX_new());
    if (!key || !context) return false;
    // libcrypto reads the DER form; the one made here from r and s is the canonical one.
    const std::vector<std::uint8_t> der = ecdsa_raw_to_der(signature);
    return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), der.data(), der.size(), message.data(),
                            message.size()) == 1;
  }

  Sha256Digest sha256(std::span<const std::uint8_t> bytes) const override {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
      throw std::runtime_error("SHA-256 failed in libcrypto");
    }
    return digest;
  }
};

}  // namespace

std::unique_ptr<SignatureVerifier> make_signature_verifier() {
  return std::make_unique<OpenSslVerifier>();
}

}  // namespace corvane_skyloom::platform
