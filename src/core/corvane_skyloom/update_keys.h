// The public keys whose signature makes an update feed trusted. The packaged executable trusts
// the release key alone; a development build, and the packaged executable of an update test build
// (SKYLOOM_TRUST_UPDATE_TEST_KEY), also trust one key that a developer or a test names in
// CORVANE_UPDATE_TEST_KEY (the path of a PEM public key file).
//
//   const auto keys = update_keys::trusted_keys();
//   const auto verdict = update_feed::check_feed(feed, signature, keys, context, verifier);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/platform/signature.h"

namespace corvane_skyloom::update_keys {

// The point of packaging/release-signing.pub.pem, the public half of the key that signs releases.
inline constexpr platform::P256Point RELEASE_KEY = {
    0x04, 0xb6, 0x63, 0xad, 0xd9, 0xae, 0xb5, 0x6c, 0xf5, 0x42, 0xf5, 0x4a, 0xff,
    0xf6, 0x54, 0xed, 0xa7, 0xfb, 0xc1, 0x37, 0x58, 0x83, 0x92, 0x60, 0x3b, 0x87,
    0x44, 0x17, 0x54, 0x4b, 0x11, 0x1c, 0x69, 0xb3, 0x72, 0x48, 0x69, 0xfd, 0xe6,
    0x53, 0x96, 0xb6, 0xa2, 0xd0, 0xf0, 0xd1, 0x93, 0x5c, 0x87, 0x8e, 0x33, 0x49,
    0xea, 0x73, 0x0e, 0xc7, 0x7d, 0xcd, 0x8f, 0xb6, 0x9f, 0x65, 0x1f, 0x79, 0x5c};

// Development and update test builds only: the path of one more trusted public key, a PEM file
// as `openssl pkey -pubout` writes it. The executable users download never reads this variable.
inline constexpr std::string_view TEST_KEY_ENV = "CORVANE_UPDATE_TEST_KEY";
// A PEM P-256 public key is under 200 bytes; a longer file is not one.
inline constexpr std::size_t MAX_KEY_FILE_BYTES = 4096;

// The point of a P-256 public key in PEM form ("-----BEGIN PUBLIC KEY-----", base64 of the
// SubjectPublicKeyInfo of an id-ecPublicKey on prime256v1 with an uncompressed point). Nothing for
// any other key, curve, form or text.
std::optional<platform::P256Point> p256_point_from_pem(std::string_view pem);

// The release key; unless `packaged_build`, also the key in `test_key_pem` when it is one.
std::vector<platform::P256Point> trusted_keys(bool packaged_build,
                                              const std::optional<std::string>& test_key_pem);

// The keys this build trusts. A development build reads the file named in TEST_KEY_ENV afresh at
// every call; one that cannot be read or holds no P-256 key is logged and left out.
std::vector<platform::P256Point> trusted_keys();

}  // namespace corvane_skyloom::update_keys
