// Device token storage against fake vaults and data protection: which store a save picks, how
// loads decide between the vault and device.bin, the record format, and the failures that reach
// the caller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/storage.h"
#include "corvane_skyloom/text.h"
#include "storage_fakes.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace storage = corvane_skyloom::storage;
using skyloom_test::FakeProtection;
using skyloom_test::FakeStores;
using skyloom_test::LogCapture;
using skyloom_test::ScopedDataHome;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;

// Other tests spell out parts of this value: the masked log line ends in "2kXp", and the leak
// check searches for "4fQz9LmW2kXp". Changing the token means changing those too.
constexpr std::string_view TOKEN = "crvn_dev_4fQz9LmW2kXp";

// GoogleTest builds a new fixture, and so a new home_, for each test, but not for the rows looped
// over inside one. Loops that need an empty data folder remove it themselves at the start of a
// row.
class StorageTest : public ::testing::Test {
 public:
  fs::path token_file() const { return home_.data_dir() / "device.bin"; }
  // A missing device.bin gives nullopt and an empty one gives an empty string, so the two can be
  // told apart.
  std::optional<std::string> file() const {
    if (!fs::exists(token_file())) return std::nullopt;
    return skyloom_test::read_file(token_file());
  }
  // Writes the bytes straight to device.bin without going through save_token, so tests can set up
  // records that a save would not produce, such as damaged or unknown ones.
  void plant(std::string_view bytes) const {
    fs::create_directories(home_.data_dir());
    skyloom_test::write_file(token_file(), bytes);
  }
  // device.bin as a folder with something in it: it can neither be read, replaced nor deleted.
  void block_token_file() const { fs::create_directories(token_file() / "inside"); }

  ScopedDataHome home_;
};

// ---- saving: which store takes the token ----

struct SaveCase {
  const char* name;
  std::function<void(FakeStores&)> setup;
  // The name save_token returns for the store that took the token.
  std::string tier;
  std::optional<std::string> file;  // device.bin afterwards
  bool in_vault;
  std::vector<std::string> log;
};

TEST_F(StorageTest, SaveUsesTheFirstStoreThatTakesTheToken) {
  // A record is a six-character tag followed directly by its body: Base64 text after PLAIN1, the
  // sealed bytes as they are after DPAPI1.
  const std::string plain = "PLAIN1" + storage::base64_encode(TOKEN);
  const std::string sealed = "DPAPI1" + FakeProtection::seal(TOKEN);
  const std::string vault_ok = "INFO Device token stored in Windows Credential Manager";
  const std::string dpapi_ok = "INFO Device token stored as DPAPI-protected blob";
  const std::string plain_ok =
      "WARNING Device token stored in a restricted local file (no OS vault available)";
  // The rows walk down the order vault, DPAPI, plain file. A vault that is unusable, throws when
  // probed or has no name is passed over silently, while one that looked usable and then refused
  // the token leaves a warning that shows only the token's last four characters.
  const std::vector<SaveCase> cases = {
      {"usable vault", [](FakeStores&) {}, "credential-manager", std::nullopt, true, {vault_ok}},
      {"vault refuses, DPAPI works",
       [](FakeStores& f) { f.vault.refuse_set = true; },
       "dpapi",
       sealed,
       false,
       {"WARNING Credential Manager unavailable (store refused for '\xE2\x80\xA6"
        "2kXp'); falling "
        "back",
        dpapi_ok}},
      {"vault unusable",
       [](FakeStores& f) { f.vault.is_usable = false; },
       "dpapi",
       sealed,
       false,
       {dpapi_ok}},
      {"vault probe throws",
       [](FakeStores& f) { f.vault.usable_throws = true; },
       "dpapi",
       sealed,
       false,
       {dpapi_ok}},
      {"vault names no backend",
       [](FakeStores& f) { f.vault.name.clear(); },
       "dpapi",
       sealed,
       false,
       {dpapi_ok}},
      {"no vault, no DPAPI",
       [](FakeStores& f) {
         // With the vault out of the way, DPAPI is asked next; it has to be switched off too
         // before the plain record is used.
         f.vault.is_usable = false;
         f.protection.is_available = false;
       },
       "restricted-file",
       plain,
       false,
       {plain_ok}},
      {"DPAPI refuses",
       [](FakeStores& f) {
         // DPAPI says it is available and then fails on the token. The save goes on to the plain
         // file and logs nothing about the refusal.
         f.vault.is_usable = false;
         f.protection.refuse = true;
       },
       "restricted-file",
       plain,
       false,
       {plain_ok}},
      {"DPAPI returns nothing",
       [](FakeStores& f) {
         // An empty result counts as a failure even though nothing was thrown. Written out, it
         // would be a bare DPAPI1 tag, which loads as absent, and the token would be lost.
         f.vault.is_usable = false;
         f.protection.empty_result = true;
       },
       "restricted-file",
       plain,
       false,
       {plain_ok}},
      {"DPAPI unreachable",
       [](FakeStores& f) {
         // Unlike a refusal, a service that cannot be reached is named in a warning before the
         // save falls back.
         f.vault.is_usable = false;
         f.protection.unreachable = true;
       },
       "restricted-file",
       plain,
       false,
       {"WARNING DPAPI CryptProtectData unavailable: crypt32 missing", plain_ok}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away the device.bin of the row before, which could otherwise pass for this row's
    // result.
    skyloom_test::remove_tree(home_.data_dir());
    FakeStores fakes;
    c.setup(fakes);
    LogCapture log;

    EXPECT_EQ(storage::save_token(TOKEN, fakes.stores()), c.tier);
    EXPECT_EQ(file(), c.file);
    EXPECT_EQ(fakes.vault.stored().has_value(), c.in_vault);
    // Compares the whole log in order, so an extra line fails the row as well. It is checked
    // before the load below, which could add lines of its own.
    EXPECT_THAT(log.lines(), ElementsAreArray(c.log));

    // Whatever took it gives it back.
    fakes.vault.refuse_set = false;
    // The other faults of the row stay switched on: a plain record must load even while DPAPI
    // refuses to work.
    EXPECT_THAT(storage::load_token(fakes.stores()), Optional(std::string(TOKEN)));
  }
}

// The vault is read first, so an older device.bin hides behind a new vault entry until that entry
// goes: then the older token, perhaps another account's, would be used without a word.
TEST_F(StorageTest, AVaultSaveRemovesTheOlderFile) {
  // Both record kinds are tried, since the vault save has to remove the file whatever its tag.
  for (const std::string& older : {"PLAIN1" + storage::base64_encode("crvn_dev_older"),
                                   "DPAPI1" + FakeProtection::seal("crvn_dev_older")}) {
    SCOPED_TRACE(older.substr(0, 6));
    FakeStores fakes;
    plant(older);
    LogCapture log;
    EXPECT_EQ(storage::save_token(TOKEN, fakes.stores()), "credential-manager");
    EXPECT_EQ(file(), std::nullopt);
    EXPECT_THAT(log.lines(), ElementsAre("INFO Device token stored in Windows Credential Manager"));
    // The vault entry removed by hand: nothing comes back.
    fakes.vault.entries.clear();
    // With the entry gone, only a leftover file could still supply a token, so an absent result
    // shows that the save removed it.
    EXPECT_EQ(storage::load_token(fakes.stores()), std::nullopt);
    EXPECT_EQ(storage::storage_backend(fakes.stores()), "none");
  }
}

TEST_F(StorageTest, AnOlderFileThatCannotBeRemovedIsReportedAndTheSaveStands) {
  block_token_file();
  FakeStores fakes;
  LogCapture log;
  // Failing to remove the older file does not undo the save: the vault is still named as the
  // store, and the problem goes to the log only.
  EXPECT_EQ(storage::save_token(TOKEN, fakes.stores()), "credential-manager");
  EXPECT_THAT(fakes.vault.stored(), Optional(std::string(TOKEN)));
  // Guards the index below; with fewer lines, lines()[1] would read past the end.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_THAT(log.lines()[1], StartsWith("ERROR An older device token remains in " +
                                         corvane_skyloom::text::path_to_utf8(token_file()) +
                                         " and would be used once"));
}

TEST_F(StorageTest, AVaultSaveNeedsNoDataFolder) {
  // A file where the data folder belongs: there is no device.bin to remove, and the vault took the
  // token all the same.
  fs::create_directories(home_.data_dir().parent_path());
  // Any path below a regular file cannot exist, so looking for device.bin meets an odd folder
  // here. The save must take that as nothing to remove and not as an error.
  skyloom_test::write_file(home_.data_dir(), "not a folder");
  FakeStores fakes;
  EXPECT_EQ(storage::save_token(TOKEN, fakes.stores()), "credential-manager");
  EXPECT_THAT(fakes.vault.stored(), Optional(std::string(TOKEN)));
}

// The vault is read first at start-up: when it refuses a new token, the older one it still holds
// must not come back.
TEST_F(StorageTest, AVaultThatRefusesTheNewTokenLosesItsOlderOne) {
  for (const bool delete_fails : {false, true}) {
    SCOPED_TRACE(delete_fails ? "older entry cannot be removed" : "older entry removed");
    skyloom_test::remove_tree(home_.data_dir());
    FakeStores fakes;
    // Puts the older token in the vault while it still works. The faults are switched on only
    // afterwards, so they meet an entry that exists.
    ASSERT_EQ(storage::save_token(TOKEN, fakes.stores()), "credential-manager");
    fakes.vault.refuse_set = true;
    fakes.vault.fail_delete = delete_fails;
    LogCapture log;
    // The result is "dpapi" in both rounds: an older entry that will not go is logged but does not
    // make the save fail.
    EXPECT_EQ(storage::save_token("crvn_dev_newer", fakes.stores()), "dpapi");
    if (delete_fails) {
      // Reported, since the next start would read it back.
      EXPECT_THAT(fakes.vault.stored(), Optional(std::string(TOKEN)));
      // The last line is checked because the warning about the refused store comes before it.
      EXPECT_THAT(log.lines().back(),
                  StartsWith("ERROR An older device token remains in Windows Credential Manager"));
    } else {
      EXPECT_EQ(fakes.vault.stored(), std::nullopt);
      EXPECT_THAT(storage::load_token(fakes.stores()), Optional(std::string("crvn_dev_newer")));
    }
    // The log may show the masked tail "2kXp" but not the longer secret part, so the search uses
    // the whole part after the prefix.
    EXPECT_EQ(log.text().find("4fQz9LmW2kXp"), std::string::npos);
  }
}

TEST_F(StorageTest, SaveReplacesThePreviousRecordWhole) {
  FakeStores fakes;
  fakes.vault.is_usable = false;
  fakes.protection.is_available = false;
  // The older record is 6 + 400 = 406 bytes long and the new one 6 + 16 = 22. Writing over the old
  // bytes without cutting the file would leave a tail behind, and the exact comparison below would
  // fail.
  plant("PLAIN1" + storage::base64_encode(std::string(300, 'x')));
  storage::save_token("crvn_dev_ab", fakes.stores());
  EXPECT_EQ(file(), "PLAIN1" + storage::base64_encode("crvn_dev_ab"));
}

TEST_F(StorageTest, SaveFailsWhenTheRecordCannotBeWritten) {
  // With the vault unusable, the flag picks the record kind. A DPAPI refusal moves on to the next
  // store, but a record that cannot be written ends in an exception for either kind.
  for (const bool dpapi : {true, false}) {
    SCOPED_TRACE(dpapi ? "DPAPI record" : "Base64 record");
    skyloom_test::remove_tree(home_.data_dir());
    block_token_file();
    FakeStores fakes;
    fakes.vault.is_usable = false;
    fakes.protection.is_available = dpapi;
    LogCapture log;
    EXPECT_THROW(storage::save_token(TOKEN, fakes.stores()), fs::filesystem_error);
    // No store claims the token, and nothing is left behind beside the blocked path.
    EXPECT_THAT(log.lines(), IsEmpty());
    // Lists everything in the data folder: a temporary file left over from the failed write would
    // show up as a second entry.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(home_.data_dir()))
      left.push_back(entry.path());
    EXPECT_THAT(left, ElementsAre(token_file()));
  }
}

// ---- loading: the vault first, then device.bin ----

TEST_F(StorageTest, ANonEmptyVaultEntryWinsOverTheFileWhicheverWasWrittenLast) {
  for (const bool vault_first : {true, false}) {
    SCOPED_TRACE(vault_first ? "vault written first" : "file written first");
    skyloom_test::remove_tree(home_.data_dir());
    FakeStores fakes;
    // Gets a token into the file while the vault keeps its own: the refusal forces the fallback,
    // and the failing delete stops the save from clearing the older vault entry. Both faults are
    // lifted again so that the load below finds a working vault.
    const auto write_file = [&] {
      fakes.vault.refuse_set = true;
      fakes.vault.fail_delete = true;  // an older vault entry stays (and is reported)
      // A failed ASSERT inside a lambda leaves only the lambda, not the test, so the checks after
      // the call still run.
      ASSERT_EQ(storage::save_token("crvn_dev_fromfile", fakes.stores()), "dpapi");
      fakes.vault.refuse_set = false;
      fakes.vault.fail_delete = false;
    };
    const auto write_vault = [&] {
      ASSERT_EQ(storage::save_token("crvn_dev_fromvault", fakes.stores()), "credential-manager");
    };
    if (vault_first) {
      write_vault();
      write_file();
    } else {
      // In this order the later vault save also removes the file, so the vault is the only store
      // left to answer. In the other order both stores hold a token and the load has to choose.
      write_file();
      write_vault();
    }
    EXPECT_THAT(storage::load_token(fakes.stores()), Optional(std::string("crvn_dev_fromvault")));
    // The vault's own name, introduced as Credential Manager on Windows.
    EXPECT_EQ(storage::storage_backend(fakes.stores()),
              corvane_skyloom::platform::is_windows() ? "Windows Credential Manager (fakevault)"
                                                      : "fakevault");
  }
}

TEST_F(StorageTest, TheFileDecidesWhenTheVaultHasNothingUsable) {
  const std::string record = "DPAPI1" + FakeProtection::seal("crvn_dev_fromfile");
  const std::vector<std::pair<const char*, std::function<void(FakeStores&)>>> cases = {
      {"empty entry",
       [](FakeStores& f) {
         // The key is the pair of service and user name under which storage looks the token up. An
         // entry planted under another pair would not be found, and the row would test a missing
         // entry instead.
         f.vault.entries[{"Corvane Skyloom", "device_token"}] = "";
       }},
      {"no entry", [](FakeStores&) {}},
      {"read fails", [](FakeStores& f) { f.vault.fail_get = true; }},
      {"vault unusable", [](FakeStores& f) { f.vault.is_usable = false; }},
  };
  // Planted once for all rows, since loading leaves the file as it is.
  plant(record);
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    FakeStores fakes;
    setup(fakes);
    LogCapture log;
    EXPECT_THAT(storage::load_token(fakes.stores()), Optional(std::string("crvn_dev_fromfile")));
    EXPECT_EQ(storage::storage_backend(fakes.stores()), "Windows DPAPI-protected file");
    // Even a failed vault read stays out of the log as long as the file supplies the token.
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

// A stored value that is not shaped like a device token is never handed out: it could add a
// header line to a request or keep a tail that the log's masking leaves in clear.
TEST_F(StorageTest, AStoredValueOfAnotherShapeLoadsAsAbsentWithAWarning) {
  // The right prefix and a plausible start, then a line break: checking only the prefix would let
  // this through.
  const std::string malformed = "crvn_dev_abcd\r\nX-Other: 1";
  {
    SCOPED_TRACE("malformed vault entry, good record: the record decides");
    plant("DPAPI1" + FakeProtection::seal("crvn_dev_fromfile"));
    FakeStores fakes;
    // Set directly in the fake vault, so the malformed value reaches the load without passing
    // through save_token.
    fakes.vault.entries[{"Corvane Skyloom", "device_token"}] = malformed;
    LogCapture log;
    EXPECT_THAT(storage::load_token(fakes.stores()), Optional(std::string("crvn_dev_fromfile")));
    EXPECT_THAT(log.lines(),
                ElementsAre("WARNING Stored device token in the credential store has an "
                            "unexpected form; ignoring it"));
  }
  {
    SCOPED_TRACE("malformed vault entry and record");
    // 600 characters after the prefix are past the longest accepted token, which has 512.
    plant("DPAPI1" + FakeProtection::seal("crvn_dev_" + std::string(600, 'x')));
    FakeStores fakes;
    // The dot is outside the characters a token may have. Each store's value is judged separately,
    // which gives one warning for the vault and another for the file.
    fakes.vault.entries[{"Corvane Skyloom", "device_token"}] = "crvn_dev_a.b";
    LogCapture log;
    EXPECT_EQ(storage::load_token(fakes.stores()), std::nullopt);
    EXPECT_THAT(log.lines(),
                ElementsAre("WARNING Stored device token in the credential store has an "
                            "unexpected form; ignoring it",
                            "WARNING Stored device token in device.bin has an unexpected form; "
                            "ignoring it"));
  }
}

TEST_F(StorageTest, NothingStoredLoadsAsAbsent) {
  FakeStores fakes;
  EXPECT_EQ(storage::load_token(fakes.stores()), std::nullopt);
  EXPECT_EQ(storage::storage_backend(fakes.stores()), "none");
}

// ---- the record in device.bin ----

struct RecordCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> token;
  // What storage_backend answers for the record, which can name a store even when `token` is
  // absent.
  std::string backend;
};

// load_token checks the whole record, while storage_backend goes by the tag alone. A bare PLAIN1
// thus has no token but still reports the restricted file, and an unknown tag reports "none".
TEST_F(StorageTest, RecordsDecodeOnlyWhenWellFormed) {
  const std::string plain = "restricted local file (no OS vault available)";
  const std::string dpapi = "Windows DPAPI-protected file";
  // The rows fail at different stages: the tag, the Base64 form, unprotecting, the UTF-8 check and
  // last the token's shape. The lengths 512 and 513 after the prefix mark both sides of the limit.
  const std::vector<RecordCase> cases = {
      {"Base64 record", "PLAIN1Y3J2bl9kZXZfYWJjZA==", "crvn_dev_abcd", plain},
      // Well-formed records of text that is no device token: the token's shape is checked too.
      {"Base64 of UTF-8 text", "PLAIN1" + storage::base64_encode("t\xC3\xB8k\xE2\x9C\x88"),
       std::nullopt, plain},
      {"Base64 of a token with CR LF",
       "PLAIN1" + storage::base64_encode("crvn_dev_abcd\r\nX-Other: 1"), std::nullopt, plain},
      {"Base64 of a token with a dot", "PLAIN1" + storage::base64_encode("crvn_dev_ab.cd"),
       std::nullopt, plain},
      {"Base64 of the prefix alone", "PLAIN1" + storage::base64_encode("crvn_dev_"), std::nullopt,
       plain},
      {"Base64 of the longest token",
       "PLAIN1" + storage::base64_encode("crvn_dev_" + std::string(512, 'Z')),
       "crvn_dev_" + std::string(512, 'Z'), plain},
      {"Base64 of a token one character too long",
       "PLAIN1" + storage::base64_encode("crvn_dev_" + std::string(513, 'Z')), std::nullopt, plain},
      {"DPAPI record of a token with a space", "DPAPI1" + FakeProtection::seal("crvn_dev_ab cd"),
       std::nullopt, dpapi},
      {"Base64 with a character outside the alphabet", "PLAIN1Y3J2bl9kZXZf*WJjZA==", std::nullopt,
       plain},
      {"Base64 with a line break after it", "PLAIN1Y3J2bl9kZXZfYWJjZA==\n", std::nullopt, plain},
      {"Base64 without its fill", "PLAIN1Y3J2bl9kZXZfYWJjZA", std::nullopt, plain},
      {"Base64 with fill inside", "PLAIN1Y3J2=l9kZXZfYWJjZA==", std::nullopt, plain},
      {"Base64 URL alphabet", "PLAIN1" + std::string("-_-_"), std::nullopt, plain},
      {"Base64 of bytes that are not UTF-8", "PLAIN1" + storage::base64_encode("ab\xFF\xFE"),
       std::nullopt, plain},
      {"Base64 of an overlong UTF-8 form", "PLAIN1" + storage::base64_encode("\xC0\xAF"),
       std::nullopt, plain},
      {"empty Base64 body", "PLAIN1", std::nullopt, plain},
      {"DPAPI record", "DPAPI1" + FakeProtection::seal("crvn_dev_abcd"), "crvn_dev_abcd", dpapi},
      {"DPAPI bytes damaged", "DPAPI1" + FakeProtection::seal("crvn_dev_abcd").replace(0, 1, "S"),
       std::nullopt, dpapi},
      {"DPAPI bytes that unprotect to nothing", "DPAPI1" + FakeProtection::seal(""), std::nullopt,
       dpapi},
      {"DPAPI bytes that unprotect to non-UTF-8", "DPAPI1" + FakeProtection::seal("\xFF\x01"),
       std::nullopt, dpapi},
      {"empty DPAPI body", "DPAPI1", std::nullopt, dpapi},
      {"unknown tag", "PLAIN2Y3J2bl9kZXZfYWJjZA==", std::nullopt, "none"},
      {"tag in lower case", "plain1Y3J2bl9kZXZfYWJjZA==", std::nullopt, "none"},
      {"bare Base64, no tag", "Y3J2bl9kZXZfYWJjZA==", std::nullopt, "none"},
      {"shorter than a tag", "PLAIN", std::nullopt, "none"},
      {"empty file", "", std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.bytes);
    FakeStores fakes;
    // Keeps the vault out, so the record alone decides both results.
    fakes.vault.is_usable = false;
    EXPECT_EQ(storage::load_token(fakes.stores()), c.token);
    EXPECT_EQ(storage::storage_backend(fakes.stores()), c.backend);
  }
}

TEST_F(StorageTest, ADpapiRecordWithoutTheServiceLoadsAsAbsentWithAWarning) {
  plant("DPAPI1" + FakeProtection::seal("crvn_dev_abcd"));
  FakeStores fakes;
  fakes.vault.is_usable = false;
  // The record is sound but cannot be opened here. That counts as absent, with a warning that
  // tells it apart from having nothing stored.
  fakes.protection.unreachable = true;
  LogCapture log;
  EXPECT_EQ(storage::load_token(fakes.stores()), std::nullopt);
  EXPECT_THAT(log.lines(),
              ElementsAre("WARNING DPAPI CryptUnprotectData unavailable: crypt32 missing"));
}

TEST_F(StorageTest, AnUnreadableRecordFailsLoadAndBackend) {
  block_token_file();
  FakeStores fakes;
  fakes.vault.is_usable = false;
  // A file that exists but cannot be read is an error for both calls, not an absent token; taking
  // it as absent would hide a record that may still be there.
  EXPECT_THROW(storage::load_token(fakes.stores()), fs::filesystem_error);
  EXPECT_THROW(storage::storage_backend(fakes.stores()), fs::filesystem_error);
  // A token in the vault is found before the file is looked at.
  fakes.vault.is_usable = true;
  // Now the vault answers, and the load succeeds although device.bin is still blocked.
  fakes.vault.entries[{"Corvane Skyloom", "device_token"}] = "crvn_dev_abcd";
  EXPECT_THAT(storage::load_token(fakes.stores()), Optional(std::string("crvn_dev_abcd")));
}

TEST(StorageBase64, MatchesTheStandardVectorsAndRoundTripsEveryByte) {
  // The lengths 0 to 6 cover each amount of fill. The last row adds the two signs the others lack:
  // FB FF splits into the six-bit values 62, 63 and 60, giving "+/8" and one "=".
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},
  };
  for (const auto& [bytes, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(storage::base64_encode(bytes), text);
    EXPECT_THAT(storage::base64_decode(text), Optional(bytes));
  }
  std::string every_byte;
  // The counter is an int because a char cannot count to 256, and the loop would not end.
  for (int i = 0; i < 256; ++i)
    every_byte += static_cast<char>(i);
  // Cutting 0, 1 or 2 bytes leaves 256, 255 or 254, which are 1, 0 and 2 more than a multiple of
  // three. Long input is thus tried with two, no and one fill sign.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string bytes = every_byte.substr(cut);
    EXPECT_THAT(storage::base64_decode(storage::base64_encode(bytes)), Optional(bytes));
  }
}

// ---- clearing ----

TEST_F(StorageTest, ClearRemovesBothStores) {
  FakeStores fakes;
  // Both stores are filled, with different tokens: clearing only the vault would bring the file's
  // token back on the next load.
  fakes.vault.entries[{"Corvane Skyloom", "device_token"}] = "crvn_dev_vault";
  plant("PLAIN1" + storage::base64_encode("crvn_dev_file"));
  LogCapture log;
  storage::clear_token(fakes.stores());
  EXPECT_FALSE(fakes.vault.stored());
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_THAT(log.lines(), ElementsAre("INFO Stored device token cleared"));
  EXPECT_EQ(storage::load_token(fakes.stores()), std::nullopt);
}

TEST_F(StorageTest, ClearingNothingOrAFailingVaultIsNoError) {
  // A delete that fails is no error here because the vault holds no entry. With an entry left
  // behind, clear_token throws instead.
  const std::vector<std::pair<const char*, std::function<void(FakeStores&)>>> cases = {
      {"nothing stored", [](FakeStores&) {}},
      {"vault delete fails", [](FakeStores& f) { f.vault.fail_delete = true; }},
      {"vault unusable", [](FakeStores& f) { f.vault.is_usable = false; }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    // Planted again for each row, since the clear before it removed the file.
    plant("PLAIN1" + storage::base64_encode("crvn_dev_file"));
    FakeStores fakes;
    setup(fakes);
    LogCapture log;
    EXPECT_NO_THROW(storage::clear_token(fakes.stores()));
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_THAT(log.lines(), ElementsAre("INFO Stored device token cleared"));
    // A second clear finds neither an entry nor a file and must still succeed.
    EXPECT_NO_THROW(storage::clear_token(fakes.stores()));
  }
}

TEST_F(StorageTest, ARecordThatCannotBeDeletedFailsClearAfterTheVault) {
  FakeStores fakes;
  fakes.vault.entries[{"Corvane Skyloom", "device_token"}] = "crvn_dev_vault";
  block_token_file();
  LogCapture log;
  // The vault is emptied before the file is tried, so its token is gone even though the call
  // throws. The "cleared" line is written only once both stores are done, hence the empty log.
  EXPECT_THROW(storage::clear_token(fakes.stores()), fs::filesystem_error);
  EXPECT_FALSE(fakes.vault.stored());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(StorageTest, AVaultEntryThatCannotBeDeletedFailsClearAndIsReported) {
  FakeStores fakes;
  fakes.vault.entries[{"Corvane Skyloom", "device_token"}] = "crvn_dev_vault";
  fakes.vault.fail_delete = true;
  plant("PLAIN1" + storage::base64_encode("crvn_dev_file"));
  LogCapture log;
  // The exception must not keep the file from being removed: device.bin is gone afterwards
  // although the vault kept its entry.
  EXPECT_THROW(storage::clear_token(fakes.stores()), corvane_skyloom::platform::VaultError);
  EXPECT_FALSE(fs::exists(token_file()));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], StartsWith("ERROR Could not remove the device token from Windows "
                                         "Credential Manager: delete failed"));
  // Unpairing stays undone rather than pretending: the next start would read this back.
  EXPECT_THAT(storage::load_token(fakes.stores()), Optional(std::string("crvn_dev_vault")));
}

// ---- start-up: a token that cannot be read never blocks the program ----

TEST_F(StorageTest, StartUpGetsTheTokenOrTheReasonItCannotBeRead) {
  struct Row {
    const char* name;
    // The fixture is passed in so that a row can plant or block device.bin without capturing
    // `this`.
    std::function<void(StorageTest&, FakeStores&)> setup;
    std::optional<std::string> token;
    const char* problem_start;  // nullptr: no problem
  };
  const std::string file_record = "PLAIN1" + storage::base64_encode("crvn_dev_file");
  // A vault error counts only when the file has no token to give: alone it is the reported
  // problem, with a good file it is not mentioned, and with an unreadable file the file's problem
  // is the one reported. A token found in the vault means the blocked file is never a problem.
  const Row rows[] = {
      {"a folder named device.bin", [](StorageTest& t, FakeStores&) { t.block_token_file(); },
       std::nullopt, "device.bin cannot be read: "},
      {"vault error, no file", [](StorageTest&, FakeStores& f) { f.vault.fail_get = true; },
       std::nullopt, "Windows Credential Manager: read failed"},
      {"vault error, the file holds it",
       [&](StorageTest& t, FakeStores& f) {
         f.vault.fail_get = true;
         t.plant(file_record);
       },
       "crvn_dev_file", nullptr},
      {"vault error and an unreadable file",
       [](StorageTest& t, FakeStores& f) {
         f.vault.fail_get = true;
         t.block_token_file();
       },
       std::nullopt, "device.bin cannot be read: "},
      {"the vault holds it, the file is unreadable",
       [](StorageTest& t, FakeStores& f) {
         f.vault.entries[{"Corvane Skyloom", "device_token"}] = "crvn_dev_vault";
         t.block_token_file();
       },
       "crvn_dev_vault", nullptr},
      {"nothing stored", [](StorageTest&, FakeStores&) {}, std::nullopt, nullptr},
      {"a record past 64 KiB is none of ours",
       [&](StorageTest& t, FakeStores&) {
         // Longer than the read limit by the length of file_record. It loads as absent without a
         // problem, so the user is not told that a token of theirs cannot be read.
         t.plant(file_record + std::string(storage::TOKEN_FILE_READ_LIMIT, 'A'));
       },
       std::nullopt, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    skyloom_test::remove_tree(home_.data_dir());
    FakeStores fakes;
    row.setup(*this, fakes);
    LogCapture log;
    // Where load_token throws for an unreadable file, this call returns normally and puts the
    // reason in `problem`, so start-up can go on without a token.
    const storage::StoredToken stored = storage::read_stored_token(fakes.stores());
    EXPECT_EQ(stored.token, row.token);
    // Having no token is not a problem in itself: with nothing stored, both members are empty and
    // nothing is logged.
    if (row.problem_start == nullptr) {
      EXPECT_EQ(stored.problem, std::nullopt);
      EXPECT_THAT(log.lines(), IsEmpty());
    } else {
      ASSERT_TRUE(stored.problem.has_value());
      EXPECT_THAT(*stored.problem, StartsWith(row.problem_start));
      // The log line carries the same reason as `problem`, so what the caller can show and what
      // the log says agree.
      EXPECT_THAT(log.lines(), ElementsAre("ERROR The stored device token cannot be read (" +
                                           *stored.problem + "); pair this PC again"));
    }
  }
}

// ---- describing ----

TEST(StorageDescribe, ShowsOnlyTheLastFourCharacters) {
  // Values shorter than four characters are shown whole. The expected texts are split after \xA6
  // because a hex escape takes in every hex digit that follows, so "2kXp" or "abcd" in the same
  // literal would become part of it. In the last row the four characters y, ü, ✈ and z take 1 + 2
  // + 3 + 1 = 7 bytes; counting four bytes would keep only the last two.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "not paired"},
      {"", "not paired"},
      {"crvn_dev_4fQz9LmW2kXp",
       "paired (\xE2\x80\xA6"
       "2kXp)"},
      {"abcd",
       "paired (\xE2\x80\xA6"
       "abcd)"},
      {"abc",
       "paired (\xE2\x80\xA6"
       "abc)"},
      {"x",
       "paired (\xE2\x80\xA6"
       "x)"},
      // Characters, not bytes: "ü" and "✈" stay whole.
      {"crvn_dev_xy\xC3\xBC\xE2\x9C\x88z", "paired (\xE2\x80\xA6y\xC3\xBC\xE2\x9C\x88z)"},
  };
  for (const auto& [token, text] : cases) {
    // An absent token gets a label of its own, since it and the empty one give the same
    // description.
    SCOPED_TRACE(token.value_or("(absent)"));
    EXPECT_EQ(storage::describe(token), text);
  }
}

}  // namespace
