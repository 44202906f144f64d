// Whether a library file may be loaded: nobody but the system, the administrators, the installer
// service and the current user may change it, the folder it lies in, the folders above that lead
// to it, or a link on the way. Portable: the platform reads the access lists into the plain
// description below, and the decision is made here.
//
//   dll_trust::Candidate facts = ...;  // the path as searched and the file as opened, file first
//   if (!dll_trust::judge(facts).trusted) ... skip the candidate ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_skyloom::dll_trust {

// Whom an access entry or an owner names, as far as the decision cares.
enum class Principal { system, administrators, trusted_installer, current_user, other };

// What an entry lets its principal do, reduced to what could change the library that is loaded.
struct Rights {
  bool write = false;   // write data; in a folder: create files
  bool append = false;  // append data; in a folder: create subfolders
  bool remove = false;  // delete the object itself or, in a folder, any of its children
  bool change_owner_or_permissions = false;

  bool any() const { return write || append || remove || change_owner_or_permissions; }
};

struct AccessEntry {
  Principal principal = Principal::other;
  bool allows = true;         // a deny entry only ever takes rights away
  bool inherit_only = false;  // for the object's children only, not for the object itself
  Rights rights;
};

// One object of the chain that leads to a library.
struct SecuredObject {
  std::string path;
  Principal owner = Principal::other;
  // Nothing when the object has no access list at all, which lets everyone do everything.
  std::optional<std::vector<AccessEntry>> entries;
  // A junction, a symbolic link or any other object that sends the path on elsewhere.
  bool link = false;
};

// What is known about one candidate library.
struct Candidate {
  // The path as it was searched, the file first, then each folder up to the drive's root, each
  // as it lies there: a link itself, not what it leads to.
  std::vector<SecuredObject> searched;
  // The file that is held open to be loaded, at the path where it really lies (every link
  // followed), then each folder above it up to the root.
  std::vector<SecuredObject> opened;
};

struct Verdict {
  bool trusted = false;
  // The object that decided a refusal (empty when trusted, or when the chain is empty).
  std::string refused_path;
};

// `chain` is the library file, then the folder it lies in, then every folder above it up to and
// including the drive's root. Trusted when no principal outside the four trusted ones owns any of
// them or is allowed to change:
//   - the file, or the folder it lies in, in any way (write, append, delete, new owner or access
//     list): a new file beside the library is loaded as one of its dependencies;
//   - a folder above those, by deleting or renaming what it holds or by taking it over. Creating
//     new files or subfolders up there is allowed: it cannot replace a folder that is already on
//     the path, and the root of a Windows drive grants it to every signed-in user.
// A link in the chain is judged as the file is, and the folder holding it as the file's folder:
// whoever may change the link, or create, delete or rename beside it, decides where the path leads.
// Deny entries are ignored (they never widen anything), so the decision errs towards refusing.
// An empty chain is refused.
Verdict judge(const std::vector<SecuredObject>& chain);

// Both chains of a candidate judged: the path as searched (for its links) and the file as opened.
// The program's own folder gets no pass: a copy unpacked under the drive's root is refused.
Verdict judge(const Candidate& candidate);

// "{path} is writable by other users; not loaded"
std::string refusal_text(std::string_view library_path);

}  // namespace corvane_skyloom::dll_trust
