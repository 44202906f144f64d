#include "corvane_skyloom/dll_trust.h"

namespace corvane_skyloom::dll_trust {

namespace {

bool is_trusted_principal(Principal principal) {
  return principal != Principal::other;
}

// Whether an untrusted principal could change the object at `depth` in the chain (0: the file or
// a link, 1: the folder holding it, 2 and more: the folders above).
bool open_to_others(const SecuredObject& object, std::size_t depth) {
  if (!is_trusted_principal(object.owner)) return true;  // an owner can rewrite the access list
  if (!object.entries) return true;
  for (const AccessEntry& entry : *object.entries) {
    if (!entry.allows || entry.inherit_only || is_trusted_principal(entry.principal)) continue;
    const Rights& rights = entry.rights;
    if (depth <= 1 ? rights.any() : rights.remove || rights.change_owner_or_permissions) {
      return true;
    }
  }
  return false;
}

}  // namespace

Verdict judge(const std::vector<SecuredObject>& chain) {
  if (chain.empty()) return Verdict{false, {}};
  std::size_t nearest_link = 0;  // the file counts as the first
  for (std::size_t index = 0; index < chain.size(); ++index) {
    if (chain[index].link) nearest_link = index;
    if (open_to_others(chain[index], index - nearest_link))
      return Verdict{false, chain[index].path};
  }
  return Verdict{true, {}};
}

Verdict judge(const Candidate& candidate) {
  if (const Verdict searched = judge(candidate.searched); !searched.trusted) return searched;
  return judge(candidate.opened);
}

std::string refusal_text(std::string_view library_path) {
  return std::string(library_path) + " is writable by other users; not loaded";
}

}  // namespace corvane_skyloom::dll_trust
