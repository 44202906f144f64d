// Whether SimConnect.dll may be loaded from a folder: a table of access lists along the path.
#include "corvane_skyloom/dll_trust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using corvane_skyloom::dll_trust::AccessEntry;
using corvane_skyloom::dll_trust::Principal;
using corvane_skyloom::dll_trust::Rights;
using corvane_skyloom::dll_trust::SecuredObject;
namespace dll_trust = corvane_skyloom::dll_trust;

const Rights READ{};
const Rights WRITE{true, false, false, false};
const Rights APPEND{false, true, false, false};
const Rights REMOVE{false, false, true, false};
const Rights TAKE_OVER{false, false, false, true};
const Rights FULL{true, true, true, true};

AccessEntry allow(Principal who, Rights rights) {
  return AccessEntry{who, true, false, rights};
}

// What a folder installed by an administrator under Program Files carries.
std::vector<AccessEntry> admin_only() {
  return {allow(Principal::trusted_installer, FULL), allow(Principal::system, FULL),
          allow(Principal::administrators, FULL), allow(Principal::other, READ)};
}

// The root of a Windows drive as installed: every signed-in user may create folders in it, and
// may change what is created in them (an entry for the children only).
std::vector<AccessEntry> drive_root() {
  auto entries = admin_only();
  entries.push_back(allow(Principal::other, APPEND));
  entries.push_back(AccessEntry{Principal::other, true, true, FULL});
  return entries;
}

// C:\SDK\lib\SimConnect.dll: the file, its folder, the SDK folder, the root.
std::vector<SecuredObject> chain(std::vector<AccessEntry> file, std::vector<AccessEntry> folder,
                                 std::vector<AccessEntry> above,
                                 std::vector<AccessEntry> root = drive_root()) {
  return {{"C:\\SDK\\lib\\SimConnect.dll", Principal::administrators, file},
          {"C:\\SDK\\lib", Principal::administrators, folder},
          {"C:\\SDK", Principal::administrators, above},
          {"C:\\", Principal::trusted_installer, root}};
}

std::vector<AccessEntry> plus(std::vector<AccessEntry> entries, AccessEntry extra) {
  entries.push_back(extra);
  return entries;
}

// The same chain with the object at `index` a junction or a symbolic link.
std::vector<SecuredObject> linked(std::vector<SecuredObject> chain, std::size_t index) {
  chain.at(index).link = true;
  return chain;
}

AccessEntry others(Rights rights) {
  return allow(Principal::other, rights);
}

TEST(DllTrust, Decisions) {
  auto owned_by_other = chain(admin_only(), admin_only(), admin_only());
  owned_by_other[2].owner = Principal::other;
  auto no_list = chain(admin_only(), admin_only(), admin_only());
  no_list[1].entries.reset();
  auto owned_by_user = chain(admin_only(), admin_only(), admin_only());
  for (auto& object : owned_by_user)
    object.owner = Principal::current_user;

  const struct {
    const char* name;
    std::vector<SecuredObject> chain;
    bool trusted;
    std::string refused_path;
  } rows[] = {
      {"installed by an administrator", chain(admin_only(), admin_only(), admin_only()), true, ""},
      {"the user's own folders", owned_by_user, true, ""},
      {"the user may change everything",
       chain(plus(admin_only(), allow(Principal::current_user, FULL)),
             plus(admin_only(), allow(Principal::current_user, FULL)), admin_only()),
       true, ""},
      // A folder created under C:\ by anyone inherits "change" for every signed-in user.
      {"a folder created under the root",
       chain(plus(admin_only(), others(FULL)), plus(admin_only(), others(FULL)),
             plus(admin_only(), others(FULL))),
       false, "C:\\SDK\\lib\\SimConnect.dll"},
      {"others may write the file",
       chain(plus(admin_only(), others(WRITE)), admin_only(), admin_only()), false,
       "C:\\SDK\\lib\\SimConnect.dll"},
      {"others may append to the file",
       chain(plus(admin_only(), others(APPEND)), admin_only(), admin_only()), false,
       "C:\\SDK\\lib\\SimConnect.dll"},
      {"others may delete the file",
       chain(plus(admin_only(), others(REMOVE)), admin_only(), admin_only()), false,
       "C:\\SDK\\lib\\SimConnect.dll"},
      {"others may take the file over",
       chain(plus(admin_only(), others(TAKE_OVER)), admin_only(), admin_only()), false,
       "C:\\SDK\\lib\\SimConnect.dll"},
      // A new file beside the library is loaded as one of its dependencies.
      {"others may create files beside it",
       chain(admin_only(), plus(admin_only(), others(WRITE)), admin_only()), false, "C:\\SDK\\lib"},
      {"others may create folders beside it",
       chain(admin_only(), plus(admin_only(), others(APPEND)), admin_only()), false,
       "C:\\SDK\\lib"},
      {"others may delete beside it",
       chain(admin_only(), plus(admin_only(), others(REMOVE)), admin_only()), false,
       "C:\\SDK\\lib"},
      // Higher up, new files and folders change nothing on the path; replacing a folder does.
      {"others may create in a folder above",
       chain(admin_only(), admin_only(), plus(plus(admin_only(), others(WRITE)), others(APPEND))),
       true, ""},
      {"others may delete in a folder above",
       chain(admin_only(), admin_only(), plus(admin_only(), others(REMOVE))), false, "C:\\SDK"},
      {"others may take a folder above over",
       chain(admin_only(), admin_only(), plus(admin_only(), others(TAKE_OVER))), false, "C:\\SDK"},
      {"others may take the root over",
       chain(admin_only(), admin_only(), admin_only(), plus(drive_root(), others(TAKE_OVER))),
       false, "C:\\"},
      {"a folder above owned by another user", owned_by_other, false, "C:\\SDK"},
      {"a folder without any access list", no_list, false, "C:\\SDK\\lib"},
      {"an entry for children only changes nothing here",
       chain(admin_only(), plus(admin_only(), AccessEntry{Principal::other, true, true, FULL}),
             admin_only()),
       true, ""},
      {"a deny entry never makes it trusted",
       chain(plus(plus(admin_only(), AccessEntry{Principal::other, false, false, FULL}),
                  others(WRITE)),
             admin_only(), admin_only()),
       false, "C:\\SDK\\lib\\SimConnect.dll"},
      {"a deny entry for others is fine",
       chain(plus(admin_only(), AccessEntry{Principal::other, false, false, FULL}), admin_only(),
             admin_only()),
       true, ""},
      {"nothing could be read", {}, false, ""},
      // C:\SDK\lib is a junction. Up there, others may create beside a folder, which cannot
      // replace it; beside a link they may have made it, or may make the one it leads through.
      {"a junction where others may only create beside it",
       linked(chain(admin_only(), admin_only(),
                    plus(plus(admin_only(), others(WRITE)), others(APPEND))),
              1),
       false, "C:\\SDK"},
      {"a junction in a folder only the user may change",
       linked(chain(admin_only(), admin_only(),
                    plus(admin_only(), allow(Principal::current_user, FULL))),
              1),
       true, ""},
      {"a junction others may change",
       linked(chain(admin_only(), plus(admin_only(), others(WRITE)), admin_only()), 1), false,
       "C:\\SDK\\lib"},
      // C:\SDK is a junction created in the root, where every signed-in user may create folders.
      {"a junction in the drive's root", linked(chain(admin_only(), admin_only(), admin_only()), 2),
       false, "C:\\"},
      {"a file link in the library's own folder",
       linked(chain(admin_only(), admin_only(), admin_only()), 0), true, ""},
      {"a file link others may change",
       linked(chain(plus(admin_only(), others(REMOVE)), admin_only(), admin_only()), 0), false,
       "C:\\SDK\\lib\\SimConnect.dll"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto verdict = dll_trust::judge(row.chain);
    EXPECT_EQ(verdict.trusted, row.trusted);
    EXPECT_EQ(verdict.refused_path, row.refused_path);
  }
}

// The path as searched is judged for its links, the file held open where it really lies: both
// must pass, and no folder gets a pass for being the program's own.
TEST(DllTrust, CandidatesNeedTheSearchedPathAndTheOpenedFile) {
  const auto trusted = chain(admin_only(), admin_only(), admin_only());
  // C:\MSFS SDK\SimConnect SDK is a junction to C:\SDK; C:\MSFS SDK was created under the root,
  // so every signed-in user may change what it holds.
  const std::vector<SecuredObject> through_shared_junction = {
      {"C:\\MSFS SDK\\SimConnect SDK\\lib\\SimConnect.dll", Principal::administrators,
       admin_only()},
      {"C:\\MSFS SDK\\SimConnect SDK\\lib", Principal::administrators, admin_only()},
      {"C:\\MSFS SDK\\SimConnect SDK", Principal::other, plus(admin_only(), others(FULL)), true},
      {"C:\\MSFS SDK", Principal::current_user, plus(admin_only(), others(FULL))},
      {"C:\\", Principal::trusted_installer, drive_root()}};
  auto through_own_junction = trusted;
  through_own_junction[1].link = true;  // C:\SDK\lib, in a folder only administrators change
  // A portable copy unpacked to C:\Tools, beside the program: the folder inherited the root's
  // entry for what its users create.
  const std::vector<SecuredObject> unpacked_under_root = {
      {"C:\\Tools\\Skyloom\\SimConnect.dll", Principal::current_user,
       plus(admin_only(), others(FULL))},
      {"C:\\Tools\\Skyloom", Principal::current_user, plus(admin_only(), others(FULL))},
      {"C:\\Tools", Principal::current_user, plus(admin_only(), others(FULL))},
      {"C:\\", Principal::trusted_installer, drive_root()}};
  // The program installed for this user only, in the user's profile.
  const auto users_own = plus(admin_only(), allow(Principal::current_user, FULL));
  const std::vector<SecuredObject> installed_for_the_user = {
      {"C:\\Users\\pilot\\Programs\\Skyloom\\SimConnect.dll", Principal::current_user, users_own},
      {"C:\\Users\\pilot\\Programs\\Skyloom", Principal::current_user, users_own},
      {"C:\\Users\\pilot\\Programs", Principal::current_user, users_own},
      {"C:\\Users\\pilot", Principal::system, users_own},
      {"C:\\Users", Principal::system, admin_only()},
      {"C:\\", Principal::trusted_installer, drive_root()}};

  const struct {
    const char* name;
    dll_trust::Candidate candidate;
    bool trusted;
    std::string refused_path;
  } rows[] = {
      {"no link, nobody else may change it", {trusted, trusted}, true, ""},
      {"through a junction others may change, to a trusted file",
       {through_shared_junction, trusted},
       false,
       "C:\\MSFS SDK\\SimConnect SDK"},
      {"through the user's own junction, to a trusted file",
       {through_own_junction, trusted},
       true,
       ""},
      {"through the user's own junction, to a file others may change",
       {through_own_junction, unpacked_under_root},
       false,
       "C:\\Tools\\Skyloom\\SimConnect.dll"},
      {"the program's folder unpacked under the root",
       {unpacked_under_root, unpacked_under_root},
       false,
       "C:\\Tools\\Skyloom\\SimConnect.dll"},
      {"the program's folder installed for the user",
       {installed_for_the_user, installed_for_the_user},
       true,
       ""},
      {"the opened file could not be read", {trusted, {}}, false, ""},
      {"the searched path could not be read", {{}, trusted}, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto verdict = dll_trust::judge(row.candidate);
    EXPECT_EQ(verdict.trusted, row.trusted);
    EXPECT_EQ(verdict.refused_path, row.refused_path);
  }
}

TEST(DllTrust, RefusalNamesTheLibrary) {
  EXPECT_EQ(dll_trust::refusal_text("C:\\MSFS SDK\\SimConnect SDK\\lib\\SimConnect.dll"),
            "C:\\MSFS SDK\\SimConnect SDK\\lib\\SimConnect.dll is writable by other users; not "
            "loaded");
}

}  // namespace
