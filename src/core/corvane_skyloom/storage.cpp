#include "corvane_skyloom/storage.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/private_file.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view PROTECT_FUNCTION = "CryptProtectData";
constexpr std::string_view UNPROTECT_FUNCTION = "CryptUnprotectData";
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // U+2026

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The vault when it can be used for this one operation: it answers that it is usable and names
// its backend. Any failure while asking counts as no vault, silently.
platform::CredentialVault* vault_client(const Stores& stores) {
  try {
    if (stores.vault != nullptr && stores.vault->usable() &&
        !stores.vault->backend_name().empty()) {
      return stores.vault;
    }
  } catch (...) {
  }
  return nullptr;
}

// The last `count` characters of UTF-8 text, never splitting one.
std::string_view last_characters(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  while (start > 0 && count > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) --count;
  }
  return text.substr(start);
}

// A failure text from a store with any copy of the token masked, should the store have put the
// password it was given into its message.
std::string without_token(std::string text, std::string_view token) {
  if (token.empty()) return text;
  const std::string mask = std::string(ELLIPSIS) + std::string(last_characters(token, 4));
  for (std::size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + mask.size())) {
    text.replace(at, token.size(), mask);
  }
  return text;
}

// One Data Protection call. Nothing when the service refuses the bytes; a warning and nothing
// when the service cannot be reached or the call cannot run.
std::optional<std::string> dpapi(platform::DataProtection& protection, std::string_view function,
                                 std::string_view bytes) {
  try {
    return function == PROTECT_FUNCTION ? protection.protect(bytes) : protection.unprotect(bytes);
  } catch (...) {
    get_logger().warning("DPAPI %s unavailable: %s", function,
                         platform::describe_current_exception());
    return std::nullopt;
  }
}

std::FILE* open_for_reading(const fs::path& path) {
  std::FILE* file = platform::open_file(path, "rb");
  if (file == nullptr) {
    throw fs::filesystem_error("cannot read file", path,
                               std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  return file;
}

// Up to `limit` bytes from the start of an existing file.
std::string read_file_start(const fs::path& path, std::size_t limit) {
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(open_for_reading(path), &std::fclose);
  std::string bytes;
  std::array<char, 4096> chunk{};
  while (bytes.size() < limit) {
    const std::size_t wanted = std::min(chunk.size(), limit - bytes.size());
    const std::size_t got = std::fread(chunk.data(), 1, wanted, file.get());
    bytes.append(chunk.data(), got);
    if (got < wanted) break;
  }
  if (std::ferror(file.get())) {
    throw fs::filesystem_error("cannot read file", path,
                               std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  }
  return bytes;
}

std::optional<std::string> decode_record(std::string_view record, const Stores& stores) {
  const std::string_view tag = record.substr(0, DPAPI_TAG.size());
  const std::string_view body = record.substr(tag.size());
  std::optional<std::string> token;
  if (tag == DPAPI_TAG) {
    token = dpapi(*stores.protection, UNPROTECT_FUNCTION, body);
  } else if (tag == PLAIN_TAG) {
    token = base64_decode(body);
  }
  // Bytes that are not UTF-8 are not a token, and an empty record holds none.
  if (!token || token->empty() || !text::is_valid_utf8(*token)) return std::nullopt;
  return token;
}

}  // namespace

Stores stores_in(const platform::Services& services) {
  return Stores{services.vault.get(), services.protection.get()};
}

fs::path token_file() {
  return config::data_dir() / TOKEN_FILE_NAME;
}

namespace {

// An older device.bin beside a new vault entry would come back, unseen until then, as soon as the
// vault entry goes (removed in Credential Manager, or a vault that stops working): take it out,
// or say so. A data folder that cannot even be made holds no file. The vault has the token by
// then, so nothing here may fail the save.
void remove_older_record() noexcept {
  try {
    const fs::path path = token_file();
    // A write cut short by a crash may have left a copy of a token beside the file, too.
    platform::remove_leftover_temporaries(path);
    std::error_code error;
    fs::remove(path, error);
    if (error) {
      get_logger().error(
          "An older device token remains in %s and would be used once the Windows Credential "
          "Manager entry is gone; delete that file (%s)",
          path, error.message());
    }
  } catch (...) {
  }
}

// A token copy that a save or clear could not remove from the vault would come back at the next
// start (the vault is read first): take it out, or say so.
bool vault_holds_other_than(platform::CredentialVault& vault, std::string_view token) {
  try {
    const auto stored = vault.get_password(SERVICE, ACCOUNT);
    return stored && !stored->empty() && *stored != token;
  } catch (...) {
    return false;  // unreadable: load_token cannot bring it back either
  }
}

}  // namespace

std::string save_token(std::string_view token, const Stores& stores) {
  auto& log = get_logger();
  platform::CredentialVault* vault = vault_client(stores);
  if (vault != nullptr) {
    try {
      vault->set_password(SERVICE, ACCOUNT, token);
      log.info("Device token stored in Windows Credential Manager");
      remove_older_record();
      return std::string(TIER_CREDENTIAL_MANAGER);
    } catch (...) {
      log.warning("Credential Manager unavailable (%s); falling back",
                  without_token(platform::describe_current_exception(), token));
    }
  }

  std::string tier;
  if (stores.protection->available()) {
    const auto blob = dpapi(*stores.protection, PROTECT_FUNCTION, token);
    if (blob && !blob->empty()) {
      platform::write_private_file(token_file(), std::string(DPAPI_TAG) + *blob);
      log.info("Device token stored as DPAPI-protected blob");
      tier = TIER_DPAPI;
    }
  }
  if (tier.empty()) {
    platform::write_private_file(token_file(), std::string(PLAIN_TAG) + base64_encode(token));
    log.warning("Device token stored in a restricted local file (no OS vault available)");
    tier = TIER_RESTRICTED_FILE;
  }

  platform::remove_leftover_temporaries(token_file());

  // The vault refused the new token but may still hold an older one, which loading prefers.
  if (vault != nullptr && vault_holds_other_than(*vault, token)) {
    try {
      vault->delete_password(SERVICE, ACCOUNT);
    } catch (...) {
    }
    if (vault_holds_other_than(*vault, token)) {
      log.error(
          "An older device token remains in Windows Credential Manager and would be used "
          "at the next start; remove the \"%s\" entry there",
          SERVICE);
    }
  }
  return tier;
}

// A stored value of another shape is no token of ours: sent, it could add a header line; shown,
// the masking would leave part of it in clear.
static std::optional<std::string> well_formed(std::optional<std::string> token,
                                              std::string_view where) {
  if (token && !logging_setup::is_device_token(*token)) {
    get_logger().warning("Stored device token in %s has an unexpected form; ignoring it", where);
    return std::nullopt;
  }
  return token;
}

std::optional<std::string> load_token(const Stores& stores) {
  if (platform::CredentialVault* vault = vault_client(stores)) {
    std::optional<std::string> token;
    try {
      token = vault->get_password(SERVICE, ACCOUNT);
    } catch (...) {
    }
    // A malformed entry is passed over like an unreadable one: the record file decides.
    if (token && !token->empty()) {
      if (auto valid = well_formed(std::move(token), "the credential store")) return valid;
    }
  }
  const fs::path path = token_file();
  if (!fs::exists(path)) return std::nullopt;
  // A record is a few hundred bytes; anything past the limit is not one of ours.
  const std::string record = read_file_start(path, TOKEN_FILE_READ_LIMIT + 1);
  if (record.size() > TOKEN_FILE_READ_LIMIT) return std::nullopt;
  return well_formed(decode_record(record, stores), TOKEN_FILE_NAME);
}

StoredToken read_stored_token(const Stores& stores) {
  StoredToken result;
  std::string vault_failure;
  if (platform::CredentialVault* vault = vault_client(stores)) {
    try {
      auto token = vault->get_password(SERVICE, ACCOUNT);
      if (token && !token->empty()) {
        result.token = well_formed(std::move(token), "the credential store");
        if (result.token) return result;
      }
    } catch (...) {
      vault_failure = "Windows Credential Manager: " + platform::describe_current_exception();
    }
  }
  try {
    result.token = load_token(Stores{nullptr, stores.protection});
  } catch (const fs::filesystem_error& error) {
    // Short enough for the pairing view's status line: the file's name and the system's reason.
    result.problem =
        text::path_to_utf8(error.path1().filename()) + " cannot be read: " + error.code().message();
  } catch (...) {
    result.problem = platform::describe_current_exception();
  }
  if (!result.token && !result.problem && !vault_failure.empty()) result.problem = vault_failure;
  if (result.problem) {
    get_logger().error("The stored device token cannot be read (%s); pair this PC again",
                       *result.problem);
  }
  return result;
}

void clear_token(const Stores& stores) {
  platform::CredentialVault* vault = vault_client(stores);
  std::string vault_failure;
  if (vault != nullptr) {
    try {
      vault->delete_password(SERVICE, ACCOUNT);
    } catch (...) {
      // A missing entry fails too; only an entry that is still there matters.
      if (vault_holds_other_than(*vault, {}))
        vault_failure = platform::describe_current_exception();
    }
  }
  fs::remove(token_file());
  if (!vault_failure.empty()) {
    get_logger().error("Could not remove the device token from Windows Credential Manager: %s",
                       vault_failure);
    throw platform::VaultError("the device token is still in Windows Credential Manager (" +
                               vault_failure + ")");
  }
  get_logger().info("Stored device token cleared");
}

std::string describe(const std::optional<std::string>& token) {
  if (!token || token->empty()) return "not paired";
  return "paired (" + std::string(ELLIPSIS) + std::string(last_characters(*token, 4)) + ")";
}

std::string storage_backend(const Stores& stores) {
  if (platform::CredentialVault* vault = vault_client(stores)) {
    try {
      const auto token = vault->get_password(SERVICE, ACCOUNT);
      if (token && !token->empty()) {
        const std::string name = vault->backend_name();
        return platform::is_windows() ? "Windows Credential Manager (" + name + ")" : name;
      }
    } catch (...) {
    }
  }
  const fs::path path = token_file();
  if (fs::exists(path)) {
    const std::string tag = read_file_start(path, DPAPI_TAG.size());
    if (tag == DPAPI_TAG) return "Windows DPAPI-protected file";
    if (tag == PLAIN_TAG) return "restricted local file (no OS vault available)";
  }
  return "none";
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += BASE64_ALPHABET[(n >> 18) & 63];
    out += BASE64_ALPHABET[(n >> 12) & 63];
    out += BASE64_ALPHABET[(n >> 6) & 63];
    out += BASE64_ALPHABET[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += BASE64_ALPHABET[(n >> 18) & 63];
    out += BASE64_ALPHABET[(n >> 12) & 63];
    out += rest == 2 ? BASE64_ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t fill = 0;
  while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=')
    ++fill;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned n = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - fill; ++i) {
    const std::size_t value = BASE64_ALPHABET.find(text[i]);
    if (value == std::string_view::npos) return std::nullopt;  // also "=" before the end
    n = ((n << 6) | static_cast<unsigned>(value)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((n >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace corvane_skyloom::storage
