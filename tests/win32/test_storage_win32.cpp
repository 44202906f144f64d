// Device token storage on Windows with the real Credential Manager and DPAPI (run under Wine,
// in a throw-away prefix), and the owner-only access list of the record file.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <wincred.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane_skyloom/platform/credential_vault.h"
#include "corvane_skyloom/platform/data_protection.h"
#include "corvane_skyloom/platform/private_file.h"
#include "corvane_skyloom/platform/win32/data_protection.h"
#include "corvane_skyloom/storage.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/win32_handles.h"
#include "unit/storage_fakes.h"

namespace {

namespace fs = std::filesystem;
namespace storage = corvane_skyloom::storage;
namespace platform = corvane_skyloom::platform;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

// The vault's normal form uses the service name alone as the target. The "account@service" form is
// the second place an entry can sit, used when another account already holds the service name.
const wchar_t* const TARGET = L"Corvane Skyloom";
const wchar_t* const COMPOUND_TARGET = L"device_token@Corvane Skyloom";

// The blob stays as raw bytes, not decoded text, so a test can check the exact encoding the vault
// wrote.
struct RawEntry {
  std::wstring user;
  std::string blob;
  DWORD persist = 0;
};

// Reads past the vault class, straight from the credential API, so the tests check what is really
// stored. Any failure of CredReadW gives nullopt, not only a missing entry.
std::optional<RawEntry> read_raw(const wchar_t* target) {
  CREDENTIALW* found = nullptr;
  if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &found)) return std::nullopt;
  // Everything is copied out here because CredFree releases the strings and the blob together with
  // the structure. A null UserName becomes an empty string, since a wstring must not be built from
  // a null pointer.
  RawEntry entry{
      found->UserName ? found->UserName : L"",
      std::string(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize),
      found->Persist};
  CredFree(found);
  return entry;
}

// Plants an entry as some other program or account would have left it. The ASSERT ends only this
// helper, so a failed write is recorded while the calling test goes on.
void write_raw(const wchar_t* target, const wchar_t* user, const std::wstring& password,
               DWORD persist = CRED_PERSIST_LOCAL_MACHINE) {
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<wchar_t*>(target);
  credential.UserName = const_cast<wchar_t*>(user);
  // The size is in bytes and leaves out the terminator: L"theirs" has 6 characters and gives 12.
  credential.CredentialBlobSize = static_cast<DWORD>(password.size() * sizeof(wchar_t));
  credential.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(password.data()));
  credential.Persist = persist;
  ASSERT_TRUE(CredWriteW(&credential, 0)) << GetLastError();
}

// The result is ignored on purpose: the clean-up calls this for targets that often do not exist.
void remove_raw(const std::wstring& target) {
  CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
}

// The credential store belongs to the user, not to a test, so entries outlive the fixture. Wiping
// before and after each test keeps a leftover from an earlier or aborted run from changing which
// store answers.
class StorageWin32Test : public ::testing::Test {
 protected:
  void SetUp() override { wipe(); }
  void TearDown() override { wipe(); }
  static void wipe() {
    // The last target is where the vault moves the password of "someone" when our account takes
    // the service name. A test that makes entries under a further target must add it here.
    for (const auto* target : {TARGET, COMPOUND_TARGET, L"someone@Corvane Skyloom"}) {
      remove_raw(target);
    }
  }

  fs::path token_file() const { return home_.data_dir() / "device.bin"; }
  std::string file() const { return skyloom_test::read_file(token_file()); }

  // The real vault and DPAPI, or DPAPI with a vault that cannot be used.
  storage::Stores real() { return {vault_.get(), protection_.get()}; }
  // Sets the fake's flag on each call. The returned Stores is built from plain pointers to objects
  // the fixture owns, so it must not be used after the fixture is gone.
  storage::Stores without_vault() {
    no_vault_.is_usable = false;
    return {&no_vault_, protection_.get()};
  }

  std::unique_ptr<platform::CredentialVault> vault_ = platform::make_credential_vault();
  std::unique_ptr<platform::DataProtection> protection_ = platform::make_data_protection();
  skyloom_test::ScopedDataHome home_;
  skyloom_test::FakeVault no_vault_;
};

TEST_F(StorageWin32Test, CredentialManagerRoundTrip) {
  // Without a usable vault the save would land in another tier and every check below would fail
  // for an unrelated reason, so the test stops here.
  ASSERT_TRUE(vault_->usable());
  skyloom_test::LogCapture log;
  EXPECT_EQ(storage::save_token("crvn_dev_W1nCr3d", real()), "credential-manager");
  EXPECT_THAT(log.lines(), ElementsAre("INFO Device token stored in Windows Credential Manager"));
  EXPECT_FALSE(fs::exists(token_file()));

  // The common (service, account) form: UTF-16-LE without BOM or terminator.
  const auto entry = read_raw(TARGET);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->user, L"device_token");
  // The 16 characters make 32 bytes. The length is passed explicitly because the literal is full
  // of NULs. An octal escape takes at most three digits, so "\0001" is a NUL followed by the
  // character 1.
  EXPECT_EQ(entry->blob, std::string("c\0r\0v\0n\0_\0d\0e\0v\0_\0W\0001\0n\0C\0r\0003\0d\0", 32));
  // This PC's pairing: it does not roam with the profile to other PCs.
  EXPECT_EQ(entry->persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));

  EXPECT_THAT(storage::load_token(real()), Optional(std::string("crvn_dev_W1nCr3d")));
  EXPECT_EQ(storage::storage_backend(real()), "Windows Credential Manager (wincred)");

  storage::clear_token(real());
  EXPECT_FALSE(read_raw(TARGET));
  EXPECT_EQ(storage::load_token(real()), std::nullopt);
  EXPECT_EQ(storage::storage_backend(real()), "none");
}

TEST_F(StorageWin32Test, PairingAndUnpairingAgainAndAgainLeaveNoRegistryKeyOpen) {
  // Under Wine the credential store lives in the registry, and a read that found nothing left its
  // key open: two for each unpair and pairing.
  storage::save_token("crvn_dev_F1rst", real());
  storage::clear_token(real());
  const std::size_t before = skyloom_test::open_handles_of_kind(L"Key");
  for (int round = 0; round < 10; ++round) {
    storage::save_token("crvn_dev_R0und" + std::to_string(round), real());
    storage::clear_token(real());
  }
  // Fewer open keys than before is fine. Two left open per round would show up as 20 more after
  // the ten rounds.
  EXPECT_LE(skyloom_test::open_handles_of_kind(L"Key"), before);
}

TEST_F(StorageWin32Test, TheVaultWinsOverAFileWrittenAfterIt) {
  // The order matters: a save to the vault removes the file, so the file must be written second
  // for both to exist at once.
  ASSERT_EQ(storage::save_token("crvn_dev_vault", real()), "credential-manager");
  ASSERT_EQ(storage::save_token("crvn_dev_file", without_vault()), "dpapi");
  EXPECT_TRUE(file().starts_with("DPAPI1"));
  EXPECT_THAT(storage::load_token(real()), Optional(std::string("crvn_dev_vault")));
  EXPECT_EQ(storage::storage_backend(real()), "Windows Credential Manager (wincred)");
  // Clearing removes both.
  storage::clear_token(real());
  EXPECT_FALSE(read_raw(TARGET));
  EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(StorageWin32Test, AVaultSaveRemovesTheOlderFileSoDeletingTheEntryBringsNothingBack) {
  ASSERT_EQ(storage::save_token("crvn_dev_older", without_vault()), "dpapi");
  ASSERT_TRUE(file().starts_with("DPAPI1"));
  ASSERT_EQ(storage::save_token("crvn_dev_newer", real()), "credential-manager");
  EXPECT_FALSE(fs::exists(token_file()));
  // The user deletes the entry in Credential Manager: the program starts unpaired.
  remove_raw(TARGET);
  EXPECT_EQ(storage::load_token(real()), std::nullopt);
  EXPECT_EQ(storage::storage_backend(real()), "none");
}

TEST_F(StorageWin32Test, AnEntryThatRoamedIsRewrittenForThisMachineOnly) {
  // The planted entry has the same target and account as ours, so the save has to replace its
  // persistence too and not just its password.
  write_raw(TARGET, L"device_token", L"crvn_dev_roaming", CRED_PERSIST_ENTERPRISE);
  ASSERT_EQ(storage::save_token("crvn_dev_local", real()), "credential-manager");
  const auto entry = read_raw(TARGET);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_THAT(storage::load_token(real()), Optional(std::string("crvn_dev_local")));
}

TEST_F(StorageWin32Test, AnEmptyVaultEntryLetsTheFileDecide) {
  ASSERT_EQ(storage::save_token("crvn_dev_file", without_vault()), "dpapi");
  // Written through the vault directly, which leaves an entry that exists but holds an empty
  // password.
  vault_->set_password("Corvane Skyloom", "device_token", "");
  // Shows that the entry is really there, so the file is chosen below because the password is
  // empty and not because the entry is missing.
  ASSERT_TRUE(read_raw(TARGET));
  EXPECT_THAT(storage::load_token(real()), Optional(std::string("crvn_dev_file")));
  EXPECT_EQ(storage::storage_backend(real()), "Windows DPAPI-protected file");
}

TEST_F(StorageWin32Test, ARefusingVaultFallsBackToDpapi) {
  // The vault takes passwords of up to 2560 bytes of UTF-16; one character more is refused.
  struct Case {
    std::size_t length;
    std::string tier;
  };
  // At two bytes per character, 1280 characters fill the limit exactly (2560 bytes) and 1281 need
  // 2562.
  for (const Case& c : {Case{1280, "credential-manager"}, Case{1281, "dpapi"}}) {
    SCOPED_TRACE(c.length);
    // Both cases share one fixture, so the entry and the file of the first must go before the
    // second is tried.
    wipe();
    fs::remove_all(home_.data_dir());
    // "crvn_dev_" is 9 characters long, so the padding brings the whole token to exactly c.length.
    const std::string token = "crvn_dev_" + std::string(c.length - 9, 'k');
    skyloom_test::LogCapture log;
    EXPECT_EQ(storage::save_token(token, real()), c.tier);
    if (c.tier == "dpapi") {
      EXPECT_TRUE(file().starts_with("DPAPI1"));
      EXPECT_THAT(log.lines(),
                  ElementsAre("WARNING Credential Manager unavailable (password of 2562 bytes "
                              "exceeds the Credential Manager limit of 2560); falling back",
                              "INFO Device token stored as DPAPI-protected blob"));
      // The file is named as the backend although the load below refuses the token in it.
      EXPECT_EQ(storage::storage_backend(real()), "Windows DPAPI-protected file");
    }
    // Tokens this long are past the device-token shape (at most 512 characters after the
    // prefix), so neither store gives them back.
    EXPECT_EQ(storage::load_token(real()), std::nullopt);
  }
}

TEST_F(StorageWin32Test, TamperedDpapiBytesLoadAsAbsent) {
  ASSERT_EQ(storage::save_token("crvn_dev_sealed", without_vault()), "dpapi");
  const std::string record = file();
  ASSERT_TRUE(record.starts_with("DPAPI1"));
  // 6 is the length of the "DPAPI1" tag and 60 the deepest flip from the end. With more than 66
  // bytes, each flip lands behind the tag, in the blob.
  ASSERT_GT(record.size(), 6u + 60u);
  // The intact record loads, so the failures below come from the damage alone.
  EXPECT_THAT(storage::load_token(real()), Optional(std::string("crvn_dev_sealed")));

  struct Damage {
    std::string name;
    std::string bytes;
  };
  // Windows rejects a change anywhere in the blob; Wine does not check the header's provider
  // fields, so the bytes changed here lie in the encrypted data and its signature at the end.
  std::vector<Damage> damages = {{"cut short", record.substr(0, record.size() - 8)},
                                 {"nothing after the tag", "DPAPI1"}};
  for (const std::size_t from_end : {1, 20, 40, 60}) {
    std::string flipped = record;
    // XOR with 1 always changes the byte. Each variant starts from a new copy of the intact
    // record, so the damage does not add up.
    flipped[record.size() - from_end] ^= 0x01;
    damages.push_back({"byte " + std::to_string(from_end) + " from the end flipped", flipped});
  }
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    skyloom_test::write_file(token_file(), d.bytes);
    skyloom_test::LogCapture log;
    EXPECT_EQ(storage::load_token(real()), std::nullopt);
    // A damaged record counts as absent without a log line, yet the file is still reported as the
    // backend.
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(storage::storage_backend(real()), "Windows DPAPI-protected file");
  }
}

TEST_F(StorageWin32Test, EntriesOfOtherAccountsAreKeptAndFoundByTheCommonConvention) {
  auto vault = platform::make_credential_vault();
  // Another account's password under the service name moves to "someone@service", with the
  // persistence its owner chose, when ours takes the service name.
  write_raw(TARGET, L"someone", L"theirs", CRED_PERSIST_ENTERPRISE);
  vault->set_password("Corvane Skyloom", "device_token", "crvn_dev_ours");
  EXPECT_EQ(read_raw(TARGET)->user, L"device_token");
  EXPECT_EQ(read_raw(L"someone@Corvane Skyloom")->persist,
            static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  // The caller still asks by service and account. The vault finds the moved password under the
  // compound target by itself.
  EXPECT_THAT(vault->get_password("Corvane Skyloom", "someone"), Optional(std::string("theirs")));
  EXPECT_THAT(vault->get_password("Corvane Skyloom", "device_token"),
              Optional(std::string("crvn_dev_ours")));

  // Ours under "account@service" while another account holds the service name.
  wipe();
  write_raw(TARGET, L"someone", L"theirs");
  write_raw(COMPOUND_TARGET, L"device_token", L"crvn_dev_compound");
  EXPECT_THAT(storage::load_token(real()), Optional(std::string("crvn_dev_compound")));
  // The delete goes by account, not just by target: the entry under the plain service name belongs
  // to "someone" and must survive.
  vault->delete_password("Corvane Skyloom", "device_token");
  EXPECT_FALSE(read_raw(COMPOUND_TARGET));
  EXPECT_TRUE(read_raw(TARGET));  // theirs stays
  // Nothing of our account is left, so a second delete throws even though the service name still
  // has an entry.
  EXPECT_THROW(vault->delete_password("Corvane Skyloom", "device_token"), platform::VaultError);
}

TEST_F(StorageWin32Test, DataProtectionRoundTripsArbitraryBytes) {
  auto protection = platform::make_data_protection();
  ASSERT_TRUE(protection->available());
  // Three odd bytes plus "token" make 8. The explicit length is needed because the first byte is a
  // NUL, which would otherwise give an empty string.
  const std::string bytes("\0\x01\xFFtoken", 8);
  const auto sealed = protection->protect(bytes);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("token"), std::string::npos);
  EXPECT_THAT(protection->unprotect(*sealed), Optional(bytes));
  // Bytes that DPAPI rejects give nullopt. An exception is kept for DPAPI that cannot be reached
  // at all, as the next test shows.
  EXPECT_EQ(protection->unprotect("not a protected blob"), std::nullopt);
}

TEST_F(StorageWin32Test, DataProtectionThatCannotBeReachedIsReportedAndTheSaveFallsBack) {
  struct Row {
    const wchar_t* library;
    std::string failure;  // after "WARNING DPAPI CryptProtectData unavailable: "
  };
  // The two ways to fail: the library does not load, or it loads but lacks the function.
  const Row rows[] = {
      {L"skyloom-no-such-crypt32.dll",
       "skyloom-no-such-crypt32.dll could not be loaded (error 126)"},
      {L"kernel32.dll", "CryptProtectData not found in kernel32.dll (error 127)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failure);
    fs::remove_all(home_.data_dir());
    const auto unreachable = platform::win32::make_data_protection_from(row.library);
    // Making the object succeeds even with a bad library; the failure appears only on use. This
    // call comes before the log capture, and the save below must still report the full reason
    // after it.
    EXPECT_THROW(unreachable->unprotect("DPAPI1"), platform::DataProtectionUnavailable);
    no_vault_.is_usable = false;
    skyloom_test::LogCapture log;
    EXPECT_EQ(storage::save_token("crvn_dev_fallback", {&no_vault_, unreachable.get()}),
              "restricted-file");
    EXPECT_THAT(log.lines(),
                ElementsAre("WARNING DPAPI CryptProtectData unavailable: " + row.failure,
                            "WARNING Device token stored in a restricted local file (no OS vault "
                            "available)"));
    EXPECT_TRUE(file().starts_with("PLAIN1"));
  }
}

TEST_F(StorageWin32Test, SavesThatRaceToLoadDataProtectionAllWork) {
  // A fresh service, so that the threads race to load crypt32.
  const auto protection = platform::make_data_protection();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> round_trips{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because all threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      ++ready;
      // Spins until all eight threads have arrived, so they make their first call nearly together.
      // Otherwise an early thread could finish loading the library before the last one starts.
      while (ready.load() < kThreads) {
      }
      const std::string bytes = "crvn_dev_thread" + std::to_string(t);
      const auto sealed = protection->protect(bytes);
      // A failed unprotect gives nullopt, which never equals the string, so only full round trips
      // are counted.
      if (sealed && protection->unprotect(*sealed) == bytes) ++round_trips;
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(round_trips.load(), kThreads);
}

// ---- the record file's access list ----

std::string current_user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // This first call is meant to fail: with no buffer it only reports the size needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  CloseHandle(token);
  char* text = nullptr;
  EXPECT_TRUE(
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
  std::string sid(text);
  LocalFree(text);
  return sid;
}

struct Acl {
  // True when the list is cut off from the parent directory, so that no entries are inherited from
  // it.
  bool is_protected = false;
  std::vector<std::pair<std::string, ACCESS_MASK>> allowed;  // SID, rights
  // Counts entries that are not plain allow entries, such as deny entries, so a test can insist
  // that there are none.
  int other_entries = 0;
};

// On failure the test is marked failed and an empty Acl comes back. The dacl pointer points into
// descriptor, which is therefore freed only after the loop.
Acl read_acl(const fs::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status =
      GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
  Acl acl;
  if (status != ERROR_SUCCESS) return acl;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  acl.is_protected = (control & SE_DACL_PROTECTED) != 0;
  // A file without any access list has a null dacl, which Windows treats as open to everyone. Here
  // it gives an empty allowed list, which the check for exactly one entry turns down.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(dacl, i, &ace);
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++acl.other_entries;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    char* sid = nullptr;
    // SidStart is only the first part of the SID, which lies in place at the end of the entry, so
    // its address serves as the SID pointer.
    ConvertSidToStringSidA(&allowed->SidStart, &sid);
    acl.allowed.emplace_back(sid ? sid : "", allowed->Mask);
    LocalFree(sid);
  }
  LocalFree(descriptor);
  return acl;
}

// Wine's own ntdll exports wine_get_version; the one in Windows does not.
bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(PrivateFileWin32, OnlyTheCurrentUserMayReadOrWriteAndNothingIsInherited) {
  skyloom_test::TempDir dir;
  const fs::path file = dir.path() / "device.bin";
  const std::string user = current_user_sid();
  // The first round creates the file and the second replaces it. The access list must be right
  // after both.
  for (const char* content : {"first record", "second, replacing the first"}) {
    SCOPED_TRACE(content);
    platform::write_private_file(file, content);
    EXPECT_EQ(skyloom_test::read_file(file), content);
    const Acl acl = read_acl(file);
    EXPECT_EQ(acl.other_entries, 0);
    if (running_under_wine()) {
      // Wine keeps no access lists on files: it shows the Unix mode as the user's entry, SYSTEM's
      // and, for a file others may read, one for Everyone. Only "nobody else" can be seen there.
      for (const auto& [sid, rights] : acl.allowed) {
        // S-1-5-18 is the SID of the SYSTEM account. An entry for Everyone would fail here.
        EXPECT_TRUE(sid == user || sid == "S-1-5-18") << sid;
      }
      continue;
    }
    EXPECT_TRUE(acl.is_protected);
    // Stops the test before the indexing below if the list is empty or has extra entries.
    ASSERT_EQ(acl.allowed.size(), 1u);
    EXPECT_EQ(acl.allowed[0].first, user);
    // The mask must contain every bit of FILE_ALL_ACCESS; bits outside it are ignored.
    EXPECT_EQ(acl.allowed[0].second & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  }
  // The record must be the only file in the directory, so neither writing nor replacing may leave
  // a temporary file behind. This also runs under Wine.
  std::vector<fs::path> entries(fs::directory_iterator(dir.path()), fs::directory_iterator());
  EXPECT_THAT(entries, ElementsAre(file));
}

}  // namespace
