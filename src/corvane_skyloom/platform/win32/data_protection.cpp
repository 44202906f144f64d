// Windows DPAPI: CryptProtectData / CryptUnprotectData with no description, entropy or prompt,
// bound to the current user account.
#include <windows.h>

#include <dpapi.h>

#include <memory>
#include <string>
#include <type_traits>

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

// CryptProtectData and CryptUnprotectData take the same arguments: the input, a description, the
// entropy, a reserved pointer, the prompt, the flags and the output.
using DataProtectionCall = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID,
                                         CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);

struct ModuleCloser {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using Module = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleCloser>;

std::optional<std::string> call(DataProtectionCall function, std::string_view bytes) {
  if (function == nullptr) return std::nullopt;
  // The call gets a private copy of the input; the output record starts all zero. No description,
  // entropy or prompt, and no flags.
  std::string input(bytes);
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(input.size());
  in.pbData = reinterpret_cast<BYTE*>(input.data());
  LocalBlob out;
  const BOOL ok = function(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob);
  SecureZeroMemory(input.data(), input.size());
  if (!ok) return std::nullopt;
  if (out.blob.pbData == nullptr || out.blob.cbData == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

// crypt32 is loaded from System32 at the first call, not at start: most PCs keep the token in the
// Credential Manager and never call it, and under Wine loading it starts GnuTLS and reads the
// system's certificate store, which costs memory for the whole session. A crypt32 that cannot be
// loaded fails the call like a refused one.
class WindowsDataProtection final : public DataProtection {
 public:
  bool available() const override { return true; }
  std::optional<std::string> protect(std::string_view bytes) override {
    return call(function("CryptProtectData"), bytes);
  }
  std::optional<std::string> unprotect(std::string_view bytes) override {
    return call(function("CryptUnprotectData"), bytes);
  }

 private:
  DataProtectionCall function(const char* name) {
    if (!crypt32_)
      crypt32_.reset(LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!crypt32_) return nullptr;
    return reinterpret_cast<DataProtectionCall>(
        reinterpret_cast<void*>(GetProcAddress(crypt32_.get(), name)));
  }

  Module crypt32_;
};

}  // namespace

std::unique_ptr<DataProtection> make_data_protection() {
  return std::make_unique<WindowsDataProtection>();
}

}  // namespace corvane_skyloom::platform
