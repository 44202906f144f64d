/*
 * Reads, writes and removes text values in a registry key of the current user, and handles the
 * separate switch by which the user can turn such an entry off. The factory returns an object that
 * holds only two key paths; its operations open the registry key they need and close it again on
 * return. Values go through UTF-16 on the way in and are turned into text by type on the way out.
 * A missing value is a normal result, while other registry failures are thrown as RunKeyError.
 */
#include "corvane_skyloom/platform/run_key.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "corvane_skyloom/platform/win32/handle.h"
#include "corvane_skyloom/platform/win32/system_message.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform {

namespace {

std::string system_text(LSTATUS code) {
  const std::string text = win32::system_message(static_cast<DWORD>(code));
  return "[WinError " + std::to_string(code) + "] " + (text.empty() ? "registry error" : text);
}

using UniqueKey = win32::Key;

// Registry data of any type as text.
std::string data_as_text(DWORD type, const std::vector<BYTE>& data) {
  const auto wide_text = [&] {
    // The division drops an odd last byte: 7 bytes give 3 characters.
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    return text;
  };
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::wstring text = wide_text();
      // Stored strings may carry no terminator, one or several, so all trailing zeros are removed.
      while (!text.empty() && text.back() == L'\0')
        text.pop_back();
      return win32::narrow(text);
    }
    case REG_MULTI_SZ: {
      std::wstring text = wide_text();
      while (!text.empty() && text.back() == L'\0')
        text.pop_back();
      // With the trailing zeros gone, the zeros left are separators between strings: "a", 0, "b",
      // 0, 0 becomes "a b".
      for (auto& c : text) {
        if (c == L'\0') c = L' ';
      }
      return win32::narrow(text);
    }
    case REG_DWORD:
      // Data too short for its declared type falls through to the hex form below instead of being
      // read past its end.
      if (data.size() >= 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, data.data(), 4);
        return std::to_string(value);
      }
      break;
    case REG_QWORD:
      if (data.size() >= 8) {
        std::uint64_t value = 0;
        std::memcpy(&value, data.data(), 8);
        return std::to_string(value);
      }
      break;
    default:
      break;
  }
  // Two digits a byte, high half first: 0x3F gives "3f". Empty data gives an empty string.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const BYTE b : data) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

constexpr const wchar_t* kStartupApproved =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The user's Run key has its switches under Explorer\StartupApproved\Run; any other key (a test's
// own) gets a private key beside it, "<subkey> StartupApproved".
std::wstring approved_key_for(const std::wstring& subkey) {
  // Only the end of the path is compared, and case counts: "X\CurrentVersion\Run" matches,
  // "X\CurrentVersion\RunOnce" does not.
  const std::wstring run = L"\\CurrentVersion\\Run";
  if (subkey.size() >= run.size() &&
      subkey.compare(subkey.size() - run.size(), run.size(), run) == 0) {
    return kStartupApproved;
  }
  return subkey + L" StartupApproved";
}

class RegistryRunKey final : public RunKey {
 public:
  explicit RegistryRunKey(std::string_view subkey)
      : subkey_(win32::widen(subkey)), approved_(approved_key_for(subkey_)) {}

  bool supported() const override { return true; }

  std::optional<std::string> read(std::string_view name) override {
    const UniqueKey key = open(KEY_READ);
    const std::wstring wide_name = win32::widen(name);
    std::vector<BYTE> data(512);
    // The value may grow between two calls, so the query repeats with the newly reported size
    // until the data fits.
    for (;;) {
      DWORD type = REG_NONE;
      DWORD size = static_cast<DWORD>(data.size());
      const LSTATUS status =
          RegQueryValueExW(key.get(), wide_name.c_str(), nullptr, &type, data.data(), &size);
      if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
      if (status == ERROR_MORE_DATA) {
        data.resize(static_cast<std::size_t>(size) + 2);
        continue;
      }
      if (status != ERROR_SUCCESS) throw RunKeyError(system_text(status));
      data.resize(size);
      return data_as_text(type, data);
    }
  }

  void write(std::string_view name, std::string_view text) override {
    const UniqueKey key = open(KEY_SET_VALUE | KEY_READ);
    const std::wstring wide_name = win32::widen(name);
    const std::wstring wide_data = win32::widen(text);
    // The size is in bytes and includes the terminator: "abc" takes (3 + 1) * 2 = 8.
    const auto bytes = static_cast<DWORD>((wide_data.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = RegSetValueExW(key.get(), wide_name.c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(wide_data.c_str()), bytes);
    if (status != ERROR_SUCCESS) throw RunKeyError(system_text(status));
  }

  // The low bit of the first byte decides: 3 means off, 2 means on. A missing key, a missing value
  // or an empty one counts as on. The key is opened rather than created, so asking leaves the
  // registry as it was.
  bool turned_off_by_user(std::string_view name) override {
    UniqueKey key;
    LSTATUS status =
        RegOpenKeyExW(HKEY_CURRENT_USER, approved_.c_str(), 0, KEY_QUERY_VALUE, key.put());
    if (status == ERROR_FILE_NOT_FOUND) return false;  // never switched
    if (status != ERROR_SUCCESS) throw RunKeyError(system_text(status));
    BYTE data[64] = {};
    DWORD size = sizeof data;
    DWORD type = REG_NONE;
    status = RegQueryValueExW(key.get(), win32::widen(name).c_str(), nullptr, &type, data, &size);
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
      throw RunKeyError(system_text(status));
    }
    return size > 0 && (data[0] & 1) != 0;
  }

  // Writes only when the entry is off now, so an entry that was never switched gets no value here.
  void turn_on_for_user(std::string_view name) override {
    if (!turned_off_by_user(name)) return;
    UniqueKey key;
    LSTATUS status =
        RegOpenKeyExW(HKEY_CURRENT_USER, approved_.c_str(), 0, KEY_SET_VALUE, key.put());
    if (status != ERROR_SUCCESS) throw RunKeyError(system_text(status));
    // The other eleven bytes are zero. 2 has its low bit clear, so turned_off_by_user() answers
    // false afterwards.
    const BYTE enabled[12] = {2};
    status = RegSetValueExW(key.get(), win32::widen(name).c_str(), 0, REG_BINARY, enabled,
                            sizeof enabled);
    if (status != ERROR_SUCCESS) throw RunKeyError(system_text(status));
  }

  // Removing a value that is not there succeeds, so a repeated call does no harm.
  void remove(std::string_view name) override {
    const UniqueKey key = open(KEY_SET_VALUE | KEY_READ);
    const LSTATUS status = RegDeleteValueW(key.get(), win32::widen(name).c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      throw RunKeyError(system_text(status));
    }
  }

 private:
  // Creates the key when it does not exist, even for read(), which then finds no value and returns
  // nullopt.
  UniqueKey open(REGSAM access) const {
    UniqueKey key;
    const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0,
                                           access, nullptr, key.put(), nullptr);
    if (status != ERROR_SUCCESS) throw RunKeyError(system_text(status));
    return key;
  }

  // Must stay declared before approved_: members are initialized in this order, and approved_ is
  // computed from subkey_.
  std::wstring subkey_;
  std::wstring approved_;
};

}  // namespace

// Touches no registry key yet; errors first show up in the operations.
std::unique_ptr<RunKey> open_user_run_key(std::string_view subkey) {
  return std::make_unique<RegistryRunKey>(subkey);
}

}  // namespace corvane_skyloom::platform
