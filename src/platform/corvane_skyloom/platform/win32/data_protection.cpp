// Windows DPAPI: CryptProtectData / CryptUnprotectData with no description, entropy or prompt,
// bound to the current user account.
#include <windows.h>

#include <dpapi.h>

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "corvane_skyloom/platform/win32/data_protection.h"
#include "corvane_skyloom/platform/win32/handle.h"
#include "corvane_skyloom/platform/win32/unicode.h"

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

using win32::Module;

std::optional<std::string> call(DataProtectionCall function, std::string_view bytes) {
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
// system's certificate store, which costs memory for the whole session. Two saves may make the
// first call at once, so the load is done under a lock, once it works; a library or function that
// cannot be reached throws DataProtectionUnavailable with the system's error code.
class WindowsDataProtection final : public DataProtection {
 public:
  explicit WindowsDataProtection(std::wstring library) : library_(std::move(library)) {}

  bool available() const override { return true; }
  std::optional<std::string> protect(std::string_view bytes) override {
    return call(function("CryptProtectData"), bytes);
  }
  std::optional<std::string> unprotect(std::string_view bytes) override {
    return call(function("CryptUnprotectData"), bytes);
  }

 private:
  DataProtectionCall function(const char* name) {
    HMODULE module = nullptr;
    {
      std::lock_guard guard(load_lock_);
      if (!library_module_) {
        library_module_.reset(
            LoadLibraryExW(library_.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
        if (!library_module_) {
          throw DataProtectionUnavailable(win32::narrow(library_) + " could not be loaded (error " +
                                          std::to_string(GetLastError()) + ")");
        }
      }
      // Loaded once and kept until this object goes, so the handle stays good outside the lock.
      module = library_module_.get();
    }
    const FARPROC found = GetProcAddress(module, name);
    if (found == nullptr) {
      throw DataProtectionUnavailable(std::string(name) + " not found in " +
                                      win32::narrow(library_) + " (error " +
                                      std::to_string(GetLastError()) + ")");
    }
    return reinterpret_cast<DataProtectionCall>(reinterpret_cast<void*>(found));
  }

  const std::wstring library_;
  std::mutex load_lock_;
  Module library_module_;
};

}  // namespace

namespace win32 {

std::unique_ptr<DataProtection> make_data_protection_from(std::wstring library) {
  return std::make_unique<WindowsDataProtection>(std::move(library));
}

}  // namespace win32

std::unique_ptr<DataProtection> make_data_protection() {
  return win32::make_data_protection_from(L"crypt32.dll");
}

}  // namespace corvane_skyloom::platform
