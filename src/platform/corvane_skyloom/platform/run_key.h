// The user's own Run key (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run): the
// programs Windows starts when the user signs in. The registry on Windows; unsupported elsewhere.
// Each operation opens the key afresh (creating it when missing) and closes it when done.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane_skyloom::platform {

// A registry operation failed; the text is the system's own.
class RunKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RunKey {
 public:
  virtual ~RunKey() = default;

  // Whether this host has a Run key at all (Windows only).
  virtual bool supported() const = 0;

  // The data of value `name` as text, whatever its registry type; nothing when there is no such
  // value. Throws RunKeyError on any other failure.
  virtual std::optional<std::string> read(std::string_view name) = 0;

  // Sets value `name` to `data` as REG_SZ. Throws RunKeyError.
  virtual void write(std::string_view name, std::string_view data) = 0;

  // Deletes value `name`; a value that does not exist counts as deleted. Throws RunKeyError.
  virtual void remove(std::string_view name) = 0;

  // Whether the user turned value `name` off in Task Manager or the Settings app without removing
  // it: Windows keeps that switch as a value of the same name under
  // HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run, whose first
  // byte is odd when off. Throws RunKeyError when the switch cannot be read. Every key, stand-ins
  // and wrappers included, answers this itself: one that forgot it would report an entry the user
  // switched off as enabled.
  virtual bool turned_off_by_user(std::string_view name) = 0;
  // Turns that switch back on (the value Windows itself writes: first byte 2, then zeros), where
  // one is set. Throws RunKeyError.
  virtual void turn_on_for_user(std::string_view name) = 0;
};

// The key `subkey` under HKEY_CURRENT_USER on Windows; a RunKey whose supported() is false
// elsewhere (reads find nothing, changes throw).
std::unique_ptr<RunKey> open_user_run_key(std::string_view subkey);

}  // namespace corvane_skyloom::platform
