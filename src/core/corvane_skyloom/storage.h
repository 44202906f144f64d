// Keeping the device token between runs: Windows Credential Manager when it works, else the record
// file device.bin in the data folder, DPAPI-protected on Windows or Base64 with owner-only access.
// Nothing is kept between calls; every operation looks at the stores afresh. The token itself is
// never logged, never put into an error text and never returned by describe or storage_backend.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_skyloom/platform/credential_vault.h"
#include "corvane_skyloom/platform/data_protection.h"
#include "corvane_skyloom/platform/services.h"

namespace corvane_skyloom::storage {

inline constexpr std::string_view SERVICE = "Corvane Skyloom";
inline constexpr std::string_view ACCOUNT = "device_token";
inline constexpr std::string_view TOKEN_FILE_NAME = "device.bin";

// device.bin holds one record: a six-byte tag, then the body, nothing else.
inline constexpr std::string_view DPAPI_TAG = "DPAPI1";
inline constexpr std::string_view PLAIN_TAG = "PLAIN1";

// What save_token answers: which store took the token.
inline constexpr std::string_view TIER_CREDENTIAL_MANAGER = "credential-manager";
inline constexpr std::string_view TIER_DPAPI = "dpapi";
inline constexpr std::string_view TIER_RESTRICTED_FILE = "restricted-file";

// At most this much of device.bin is read; a larger file holds no record of ours.
inline constexpr std::size_t TOKEN_FILE_READ_LIMIT = 64 * 1024;

// The OS services the stores go through. Both must be set; tests pass fakes.
struct Stores {
  platform::CredentialVault* vault = nullptr;
  platform::DataProtection* protection = nullptr;
};

// The vault and data protection of the program's platform services.
Stores stores_in(const platform::Services& services);

// Stores the token in the first store that takes it and returns the tier word. Vault and DPAPI
// failures fall through to the next store; failing to write device.bin throws. The copy an
// earlier save left in the other store is removed (a vault save deletes device.bin, a file save
// the vault entry; one that cannot be removed is logged at ERROR), so that an older token never
// comes back.
std::string save_token(std::string_view token, const Stores& stores);

// The stored token: a non-empty vault entry first, else device.bin. A record that cannot be
// decoded or unprotected reads as nothing; failing to read an existing device.bin throws.
std::optional<std::string> load_token(const Stores& stores);

// What start-up finds: the token, or why the stored one cannot be read (a folder named
// device.bin, access denied, a vault error), so that pairing again can repair it.
struct StoredToken {
  std::optional<std::string> token;
  std::optional<std::string> problem;
};
// load_token that never throws: a store that cannot be read is logged at ERROR and its reason
// returned, unless another store holds the token.
StoredToken read_stored_token(const Stores& stores);

// Removes the vault entry and device.bin (a missing entry or file is fine). Failing to delete an
// existing device.bin throws; so does a vault entry that is still there afterwards (logged at
// ERROR), since the next start would read it back.
void clear_token(const Stores& stores);

// "not paired", or "paired (…abcd)" with the token's last four characters.
std::string describe(const std::optional<std::string>& token);

// Where a token is stored now, for the diagnostics report: the vault's name, the kind of record
// in device.bin, or "none". Failing to read an existing device.bin throws.
std::string storage_backend(const Stores& stores);

// The path of device.bin in the data folder (the folder is created when missing).
std::filesystem::path token_file();

// Standard Base64 (RFC 4648, "=" fill) and its strict inverse: nothing for any character outside
// the alphabet, a length that is not a multiple of four, or misplaced fill.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace corvane_skyloom::storage
