// The OS data protection service: bytes encrypted for the current user account, readable back
// only by the same user on the same machine (Windows DPAPI).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane_skyloom::platform {

// The protection service itself could not be reached or run. Its text names the cause.
class DataProtectionUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  // Whether the platform offers the service at all.
  virtual bool available() const = 0;

  // The protected form of `bytes`, or nothing when the service refuses them.
  // Throws DataProtectionUnavailable when the service cannot be reached.
  virtual std::optional<std::string> protect(std::string_view bytes) = 0;
  // The original bytes, or nothing when `bytes` cannot be unprotected (another user, damage).
  // Throws DataProtectionUnavailable when the service cannot be reached.
  virtual std::optional<std::string> unprotect(std::string_view bytes) = 0;
};

// The platform's service: DPAPI on Windows, an unavailable one elsewhere.
std::unique_ptr<DataProtection> make_data_protection();

}  // namespace corvane_skyloom::platform
