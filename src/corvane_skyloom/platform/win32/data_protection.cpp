// Windows DPAPI: CryptProtectData / CryptUnprotectData with no description, entropy or prompt,
// bound to the current user account.
#include <windows.h>

#include <dpapi.h>

#include <string>

#include "corvane_skyloom/platform/data_protection.h"

namespace corvane_skyloom::platform {
namespace {

// Frees the output of a Data Protection call with LocalFree, wiping it first.
struct LocalBlob {
  DATA_BLOB blob{};
  ~LocalBlob() {
    if (blob.pbData == nullptr) return;
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
};

// Both functions take the same arguments: the input, no description, no entropy, nothing
// reserved, no prompt, no flags, the output.
BOOL protect_call(DATA_BLOB* in, DATA_BLOB* out) {
  return CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, 0, out);
}
BOOL unprotect_call(DATA_BLOB* in, DATA_BLOB* out) {
  return CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, 0, out);
}

std::optional<std::string> call(BOOL (*function)(DATA_BLOB*, DATA_BLOB*), std::string_view bytes) {
  // The call gets a private copy of the input; the output record starts all zero.
  std::string input(bytes);
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(input.size());
  in.pbData = reinterpret_cast<BYTE*>(input.data());
  LocalBlob out;
  const BOOL ok = function(&in, &out.blob);
  SecureZeroMemory(input.data(), input.size());
  if (!ok) return std::nullopt;
  if (out.blob.pbData == nullptr || out.blob.cbData == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

class WindowsDataProtection final : public DataProtection {
 public:
  bool available() const override { return true; }
  std::optional<std::string> protect(std::string_view bytes) override {
    return call(&protect_call, bytes);
  }
  std::optional<std::string> unprotect(std::string_view bytes) override {
    return call(&unprotect_call, bytes);
  }
};

}  // namespace

std::unique_ptr<DataProtection> make_data_protection() {
  return std::make_unique<WindowsDataProtection>();
}

}  // namespace corvane_skyloom::platform
