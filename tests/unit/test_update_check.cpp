// The update checker against a fake transport, with the real verifier and the feeds, keys and
// installer that make_update_feed_material.py signs with the openssl command line.
#include "corvane_skyloom/update_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using namespace corvane_skyloom;
using ::testing::Contains;
using ::testing::HasSubstr;
using update_check::CheckResult;
using update_check::UpdateChecker;
using update_feed::SeenFeed;
using update_feed::Version;

// These strings are built from one another and are initialised from top to bottom, so this one has
// to stay first.
const std::string BASE = "https://updates.corvane.test";
const std::string FEED_URL = BASE + "/sky-loom/updates/stable.json";
const std::string SIGNATURE_URL = FEED_URL + ".sig";
// Has to equal the installer address inside good.json; otherwise the fake transport answers the
// download with 404.
const std::string INSTALLER_URL = BASE + "/sky-loom/updates/CorvaneSkyloom-1.3.0-setup.exe";

std::string material(const std::string& name) {
  return skyloom_test::read_file(std::filesystem::path(SKYLOOM_UPDATE_FEED_MATERIAL) / name);
}

platform::HttpResult ok(std::string body) {
  return platform::HttpResponse{200, {}, std::move(body)};
}
// The body is never empty, so a test with an error code shows that the code decides and not a
// missing body.
platform::HttpResult status(int code) {
  return platform::HttpResponse{code, {}, "<html>no</html>"};
}
platform::HttpResult failure(std::string_view kind, bool timed_out = false) {
  return platform::HttpFailure{std::string(kind), "it failed", timed_out};
}

// Answers each address with what the test put there; every request is kept. A body longer than
// the request's cap fails as the real transports fail it.
class FakeTransport final : public platform::HttpTransport {
 public:
  std::map<std::string, platform::HttpResult> answers;
  // Kept in the order of the calls, so back() is the latest request.
  std::vector<platform::HttpRequest> requests;

  platform::HttpResult exchange(const platform::HttpRequest& request) override {
    // Recorded before the lookup, so requests that end in a 404 or a failure count as well.
    requests.push_back(request);
    const auto found = answers.find(request.url);
    if (found == answers.end()) return status(404);
    // A body exactly as long as the limit still passes; only a longer one turns into a failure.
    // The installer with one byte added takes this path.
    if (const auto* response = std::get_if<platform::HttpResponse>(&found->second);
        response != nullptr && response->body.size() > platform::body_limit(request)) {
      return failure(platform::failure_kind::RESPONSE_TOO_LARGE);
    }
    return found->second;
  }
};

class MemoryStore final : public update_check::StateStore {
 public:
  std::optional<SeenFeed> seen;
  // Counts writes, which lets a test see that an unchanged state was not written again.
  int saves = 0;
  std::optional<SeenFeed> load() override { return seen; }
  void save(const SeenFeed& kept) override {
    seen = kept;
    ++saves;
  }
};

// A DER public key for P-256 with an uncompressed point ends in that point: one marker byte and
// two coordinates of 32 bytes, 65 in all. The input must hold at least that many bytes, since the
// copy starts 65 before its end.
platform::P256Point point_of(const std::string& der) {
  platform::P256Point point{};
  std::copy(der.end() - 65, der.end(), point.begin());
  return point;
}

// Wires a real checker and verifier to the fake transport and the memory store, with everything
// set for a successful update from 1.2.0 to 1.3.0. A test then spoils the one answer it is about.
// The checker is declared last and so destroyed first, while its download folder still exists.
struct Rig {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  skyloom_test::TempDir folder;
  std::unique_ptr<UpdateChecker> checker;

  explicit Rig(Version running = {1, 2, 0}, std::optional<SeenFeed> seen = std::nullopt) {
    store->seen = seen;
    transport->answers.emplace(FEED_URL, ok(material("good.json")));
    transport->answers.emplace(SIGNATURE_URL, ok(material("good.json.sig")));
    transport->answers.emplace(INSTALLER_URL, ok(material("CorvaneSkyloom-1.3.0-setup.exe")));
    UpdateChecker::Collaborators c;
    c.transport = transport;
    c.verifier = std::shared_ptr<platform::SignatureVerifier>(platform::make_signature_verifier());
    c.store = store;
    // The key file is read each time the checker asks for its keys, and only this one key is
    // trusted; the stranger's signature is made with another.
    c.trusted_keys = [] {
      return std::vector<platform::P256Point>{point_of(material("trusted.pub.der"))};
    };
    // A fixed clock keeps the described status repeatable: 490000 hours are 20416 days and 16
    // hours after the epoch, hence the 16:00 in the expected text.
    c.now = [] { return std::chrono::system_clock::time_point(std::chrono::hours(490000)); };
    c.api_base = BASE;
    c.running = running;
    // Only named here, not created. Tests that put files in it beforehand have to create it
    // themselves.
    c.download_folder = folder.path() / "updates";
    checker = std::make_unique<UpdateChecker>(std::move(c));
  }
  void answer(const std::string& url, platform::HttpResult result) {
    // The erase is needed because emplace leaves an existing entry alone, and the constructor has
    // already filled all three addresses.
    transport->answers.erase(url);
    transport->answers.emplace(url, std::move(result));
  }
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> found;
    // The iterator throws on a folder that does not exist, which is the normal state before the
    // first download.
    if (!std::filesystem::exists(folder.path() / "updates")) return found;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "updates"))
      found.push_back(entry.path().filename());
    return found;
  }
};

std::vector<std::string> warnings(const skyloom_test::LogCapture& log) {
  std::vector<std::string> found;
  for (const auto& line : log.lines()) {
    if (line.starts_with("WARNING") || line.starts_with("ERROR")) found.push_back(line);
  }
  return found;
}

// Each refusal of a feed: one WARNING naming why, nothing kept, nothing downloaded.
TEST(UpdateCheck, RefusedFeedsAreLoggedOnceAndKeepNothing) {
  // One byte over the feed's limit and so just as long as the cap the feed request asks for. The
  // checker itself can then measure the body and name the limit in its reason.
  const std::string big(update_feed::MAX_FEED_BYTES + 1, ' ');
  const struct {
    const char* name;
    Version running;
    std::optional<SeenFeed> seen;
    std::string feed;
    // When empty, the signature of good.json stays in place. That is what makes the changed feed
    // fail: its bytes no longer match a signature that is itself valid.
    std::optional<platform::HttpResult> signature;
    std::string reason;
  } rows[] = {
      {"signed by a key not trusted",
       {1, 2, 0},
       {},
       "good.json",
       ok(material("good.json.stranger.sig")),
       "its signature is not by a trusted key, or the feed was changed after signing"},
      {"changed after signing",
       {1, 2, 0},
       {},
       "good.json+",
       {},
       "its signature is not by a trusted key, or the feed was changed after signing"},
      {"raw r || s signature",
       {1, 2, 0},
       {},
       "good.json",
       ok(material("good.json.raw")),
       "its signature is not a DER ECDSA P-256 signature"},
      {"no signature (404)", {1, 2, 0}, {}, "good.json", status(404), "it has no signature"},
      {"empty signature", {1, 2, 0}, {}, "good.json", ok(""), "it has no signature"},
      {"too large", {1, 2, 0}, {}, "big", {}, "it is longer than 16384 bytes"},
      {"malformed",
       {1, 2, 0},
       {},
       "truncated.json",
       ok(material("truncated.json.sig")),
       "it is malformed"},
      {"replayed: lower sequence",
       {1, 2, 0},
       SeenFeed{43, {1, 3, 1}},
       "good.json",
       {},
       "its sequence 42 is lower than 43, seen before; an old feed was sent again"},
      {"replayed: same sequence, other version",
       {1, 2, 0},
       SeenFeed{42, {1, 2, 9}},
       "good.json",
       {},
       "its sequence 42 was seen before with version 1.2.9"},
      {"installer over http",
       {1, 2, 0},
       {},
       "plain-http.json",
       ok(material("plain-http.json.sig")),
       "its installer address is not https"},
      {"installer on another host",
       {1, 2, 0},
       {},
       "other-host.json",
       ok(material("other-host.json.sig")),
       "its installer address is not on the service's host"},
      {"downgrade",
       {1, 4, 0},
       {},
       "good.json",
       {},
       "it offers 1.3.0, older than the running 1.4.0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(row.running, row.seen);
    if (row.feed == "big") {
      rig.answer(FEED_URL, ok(big));
    } else if (row.feed == "good.json+") {
      // The added space leaves the JSON's meaning as it was, so the refusal shows that the
      // signature covers the exact bytes and not the parsed content.
      rig.answer(FEED_URL, ok(material("good.json") + " "));
    } else {
      rig.answer(FEED_URL, ok(material(row.feed)));
    }
    if (row.signature) rig.answer(SIGNATURE_URL, *row.signature);
    // Opened after the rig is set up and before the check, so the single warning counted below
    // comes from the check itself.
    skyloom_test::LogCapture log;

    const auto outcome = rig.checker->check();

    EXPECT_EQ(outcome.result, CheckResult::refused);
    EXPECT_FALSE(outcome.feed);
    ASSERT_EQ(warnings(log).size(), 1u);
    EXPECT_THAT(warnings(log)[0], HasSubstr("WARNING Update feed refused: " + row.reason));
    // A refused feed must not move the remembered sequence; otherwise a bad feed could block later
    // good ones.
    EXPECT_EQ(rig.store->saves, 0);
    EXPECT_EQ(rig.store->seen.has_value(), row.seen.has_value());
    EXPECT_EQ(rig.checker->status().result, CheckResult::refused);
    EXPECT_THAT(update_check::describe(rig.checker->status()), HasSubstr(row.reason));
    EXPECT_TRUE(rig.files().empty());
  }
}

// A feed that cannot be reached is one INFO line and no refusal; a check is two bounded GETs.
TEST(UpdateCheck, UnreachableFeedIsQuiet) {
  const struct {
    const char* name;
    std::optional<platform::HttpResult> feed;
    std::optional<platform::HttpResult> signature;
    // A feed that cannot be fetched ends the check before its signature is asked for, hence 1.
    // Only the last row gets as far as the second request. There a failed exchange means
    // unavailable, while a 404 for the signature is a refusal.
    std::size_t requests;
  } rows[] = {
      {"no feed (404)", status(404), {}, 1},
      {"server error", status(503), {}, 1},
      {"no network", failure(platform::failure_kind::CANNOT_CONNECT), {}, 1},
      {"time-out", failure(platform::failure_kind::TIMEOUT, true), {}, 1},
      {"signature's exchange failed", {}, failure(platform::failure_kind::CONNECTION_ERROR), 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    if (row.feed) rig.answer(FEED_URL, *row.feed);
    if (row.signature) rig.answer(SIGNATURE_URL, *row.signature);
    skyloom_test::LogCapture log;

    EXPECT_EQ(rig.checker->check().result, CheckResult::unavailable);

    EXPECT_TRUE(warnings(log).empty());
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], HasSubstr("INFO No update information: "));
    EXPECT_EQ(rig.transport->requests.size(), row.requests);
    EXPECT_EQ(rig.store->saves, 0);
    EXPECT_EQ(rig.checker->status().result, CheckResult::unavailable);
  }
}

// The order is fixed, feed first and then signature, and the indexes below rely on it.
TEST(UpdateCheck, RequestsAreBoundedReadsOfTheFeedAndItsSignature) {
  Rig rig;
  rig.checker->check();
  ASSERT_EQ(rig.transport->requests.size(), 2u);
  const auto& feed = rig.transport->requests[0];
  const auto& signature = rig.transport->requests[1];
  EXPECT_EQ(feed.method, "GET");
  EXPECT_EQ(feed.url, FEED_URL);
  EXPECT_EQ(signature.url, SIGNATURE_URL);
  // The one byte beyond the limit lets a body that is too long be recognised as such, while the
  // read stays bounded.
  EXPECT_EQ(feed.max_body_bytes, update_feed::MAX_FEED_BYTES + 1);
  EXPECT_EQ(signature.max_body_bytes, update_feed::MAX_SIGNATURE_BYTES + 1);
  for (const auto& request : rig.transport->requests) {
    EXPECT_TRUE(request.repeatable);
    EXPECT_EQ(request.deadline_s, update_check::FEED_DEADLINE_S);
    EXPECT_FALSE(request.body);
    // No device token, no identifying header: the feed is the same for every pilot.
    EXPECT_TRUE(request.headers.empty());
  }
}

// Follows one update from the offer through the download to a repeated check, all on the same
// checker, since each step builds on the status the one before it left.
TEST(UpdateCheck, OfferKeepsTheSequenceAndDownloadsAVerifiedInstaller) {
  Rig rig({1, 0, 0});
  skyloom_test::LogCapture log;

  const auto outcome = rig.checker->check();

  ASSERT_EQ(outcome.result, CheckResult::offer);
  ASSERT_TRUE(outcome.feed);
  EXPECT_EQ(outcome.feed->version, (Version{1, 3, 0}));
  ASSERT_TRUE(rig.store->seen);
  EXPECT_EQ(rig.store->seen->sequence, 42u);
  // 1.0.0 is below the feed's lowest safe version, 1.1.0: said plainly.
  EXPECT_TRUE(rig.checker->status().running_below_minimum_safe);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("older than 1.1.0")));

  ASSERT_TRUE(rig.checker->download(*outcome.feed));
  // The folder holds the finished installer and nothing else, so no partial file may stay behind
  // under another name.
  EXPECT_EQ(rig.files(), std::vector<std::filesystem::path>{"CorvaneSkyloom-1.3.0-setup.exe"});
  const auto& fetch = rig.transport->requests.back();
  EXPECT_EQ(fetch.url, INSTALLER_URL);
  // Exactly the size in the feed, with no extra byte: a longer body already fails in the
  // transport, and the checker reports that as larger than the feed says.
  EXPECT_EQ(fetch.max_body_bytes, outcome.feed->installer_size);
  EXPECT_EQ(fetch.deadline_s, update_check::DOWNLOAD_DEADLINE_S);
  const auto status = rig.checker->status();
  EXPECT_EQ(status.result, CheckResult::ready);
  EXPECT_EQ(update_check::describe(status),
            "1.3.0 ready to install (checked " + std::string("2025-11-24 16:00 UTC") + ")");
  // Reads the file on disk again and gives its path only if it still matches the feed.
  EXPECT_EQ(rig.checker->verified_installer(), status.installer);

  // The same feed again: nothing new, the installer stays ready and the state is not rewritten.
  EXPECT_EQ(rig.checker->check().result, CheckResult::ready);
  // The one save is from the first check; seeing sequence 42 with the same version again is
  // accepted but needs no write.
  EXPECT_EQ(rig.store->saves, 1);
  EXPECT_EQ(rig.checker->status().result, CheckResult::ready);
}

TEST(UpdateCheck, RunningVersionIsUpToDate) {
  Rig rig({1, 3, 0});
  EXPECT_EQ(rig.checker->check().result, CheckResult::up_to_date);
  // The sequence is saved even though nothing is offered, so that an older feed can be told from
  // this one later.
  EXPECT_EQ(rig.store->saves, 1);
  EXPECT_THAT(update_check::describe(rig.checker->status()), HasSubstr("up to date (checked"));
}

// After the update the new version finds the installer that installed it in the data folder: a
// feed naming the running version removes it, and only the program's installers.
TEST(UpdateCheck, UpToDateRemovesTheInstallerThatInstalledIt) {
  Rig rig({1, 3, 0});
  const auto folder = rig.folder.path() / "updates";
  std::filesystem::create_directories(folder);
  for (const char* name :
       {"CorvaneSkyloom-1.3.0-setup.exe", "CorvaneSkyloom-1.2.0-setup.exe", "notes.txt"}) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the check looks at the folder.
    std::ofstream(folder / name) << "bytes";
  }
  EXPECT_EQ(rig.checker->check().result, CheckResult::up_to_date);
  EXPECT_EQ(rig.files(), std::vector<std::filesystem::path>{"notes.txt"});
}

// At the start, without any check (the pilot may have turned checks off): the installers of the
// running version and older ones go; a newer one stays, to be installed, and so does anything
// the program did not name.
TEST(UpdateCheck, StartRemovesInstallersOfInstalledVersions) {
  skyloom_test::TempDir dir;
  const auto folder = dir.path() / "updates";
  // A folder that does not exist is an ordinary case and gives false, with no exception.
  EXPECT_FALSE(update_check::remove_installed_installers(folder, Version{1, 3, 0}));

  std::filesystem::create_directories(folder);
  // 1.10.0 must stay because versions compare as numbers, 10 above 3; compared as text it would
  // sort before 1.3.0 and be removed. The names with a leading zero or with no version do not
  // count as the program's own, so they stay as well.
  for (const char* name : {"CorvaneSkyloom-1.3.0-setup.exe", "CorvaneSkyloom-1.2.9-setup.exe",
                           "CorvaneSkyloom-1.10.0-setup.exe", "CorvaneSkyloom-01.0.0-setup.exe",
                           "CorvaneSkyloom--setup.exe", "notes.txt"}) {
    std::ofstream(folder / name) << "bytes";
  }
  skyloom_test::LogCapture log;
  EXPECT_TRUE(update_check::remove_installed_installers(folder, Version{1, 3, 0}));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    left.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted before the comparison. By byte value
  // '-' comes before '0' and '0' before '1', which gives the order expected below.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"CorvaneSkyloom--setup.exe",
                                            "CorvaneSkyloom-01.0.0-setup.exe",
                                            "CorvaneSkyloom-1.10.0-setup.exe", "notes.txt"}));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Removed the installer of 1.3.0")));

  // Leaves the folder itself in place but empty. With only the running version's installer in it
  // the answer is false, so true does not mean that such an installer was found.
  for (const auto& name : left)
    std::filesystem::remove(folder / name);
  std::ofstream(folder / "CorvaneSkyloom-1.3.0-setup.exe") << "bytes";
  EXPECT_FALSE(update_check::remove_installed_installers(folder, Version{1, 3, 0}));
}

// A download that is not the installer the feed names is refused and never takes its name.
TEST(UpdateCheck, BadDownloadsAreRefusedAndNotKept) {
  std::string changed = material("CorvaneSkyloom-1.3.0-setup.exe");
  // Flips one bit and keeps the length, so the size check passes and only the hash can tell the
  // difference.
  changed[100] ^= 1;
  const std::string installer = material("CorvaneSkyloom-1.3.0-setup.exe");
  const struct {
    const char* name;
    platform::HttpResult answer;
    std::string reason;
  } rows[] = {
      {"a byte changed", ok(changed), "its installer's SHA-256 is not the feed's"},
      {"a byte short", ok(installer.substr(1)), "its installer's size is not the feed's"},
      {"a byte more", ok(installer + "x"), "its installer is larger than the feed says"},
      {"stalls or drips", failure(platform::failure_kind::TIMEOUT, true),
       "its installer's download stalled or dripped"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    const auto outcome = rig.checker->check();
    ASSERT_TRUE(outcome.feed);
    // Replaced only after the check, so the offer is genuine and the download is the one step that
    // goes wrong.
    rig.answer(INSTALLER_URL, row.answer);
    skyloom_test::LogCapture log;

    EXPECT_FALSE(rig.checker->download(*outcome.feed));

    ASSERT_EQ(warnings(log).size(), 1u);
    EXPECT_EQ(warnings(log)[0], "WARNING Update feed refused: " + row.reason);
    // A failed download must leave nothing in the folder, not even a partial file under another
    // name.
    EXPECT_TRUE(rig.files().empty());
    EXPECT_EQ(rig.checker->status().result, CheckResult::refused);
    EXPECT_FALSE(rig.checker->verified_installer());
  }
}

// The installer is checked again right before it runs: one changed on disk never runs.
TEST(UpdateCheck, InstallerChangedOnDiskIsNotRun) {
  Rig rig;
  const auto outcome = rig.checker->check();
  ASSERT_TRUE(rig.checker->download(*outcome.feed));
  const auto path = *rig.checker->status().installer;
  std::string bytes = skyloom_test::read_file(path);
  // The length stays the same here too, so the new hash of the file's content is what catches the
  // change.
  bytes[0] ^= 1;
  skyloom_test::write_file(path, bytes);
  skyloom_test::LogCapture log;

  EXPECT_FALSE(rig.checker->verified_installer());
  EXPECT_THAT(warnings(log), Contains(HasSubstr("Update feed refused: its installer's SHA-256")));
  // The changed file is also deleted, not just passed over, so it cannot be picked up later.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Each call makes a new store on the same path, as a new run of the program would, so the state
// can only travel through the file.
TEST(UpdateCheck, FileStateStoreKeepsTheHighestSequenceAcrossRuns) {
  skyloom_test::TempDir folder;
  const auto path = folder.path() / "updates.json";
  EXPECT_FALSE(update_check::file_state_store(path)->load());
  update_check::file_state_store(path)->save({42, {1, 3, 0}});
  const auto seen = update_check::file_state_store(path)->load();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->sequence, 42u);
  EXPECT_EQ(seen->version, (Version{1, 3, 0}));

  // An empty file, cut-off JSON, the wrong JSON type, a negative sequence and a version with two
  // numbers instead of three each count as no state, with one warning and no exception.
  for (const std::string broken : {"", "{", "[]", R"({"sequence": -1, "version": "1.3.0"})",
                                   R"({"sequence": 1, "version": "1.3"})"}) {
    SCOPED_TRACE(broken);
    skyloom_test::write_file(path, broken);
    skyloom_test::LogCapture log;
    EXPECT_FALSE(update_check::file_state_store(path)->load());
    EXPECT_EQ(warnings(log).size(), 1u);
  }
}

// The policy wins over the setting: with it, even an explicit true stays off. Without it only a
// real false turns checks off; a missing value or one of the wrong type, such as the text "no",
// leaves them on.
TEST(UpdateCheck, SwitchAndPolicy) {
  using nlohmann::ordered_json;
  const struct {
    ordered_json settings;
    bool policy;
    bool enabled;
  } rows[] = {
      {ordered_json::object(), false, true},          {{{"check_for_updates", true}}, false, true},
      {{{"check_for_updates", false}}, false, false}, {{{"check_for_updates", "no"}}, false, true},
      {ordered_json::object(), true, false},          {{{"check_for_updates", true}}, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings.dump() + (row.policy ? " + policy" : ""));
    EXPECT_EQ(update_check::checking_enabled(row.settings, row.policy), row.enabled);
  }
}

TEST(UpdateCheck, ReadyText) {
  EXPECT_EQ(update_check::ready_text({1, 3, 0}),
            "Skyloom 1.3.0 is ready \xE2\x80\x94 it installs when you are not flying");
}

}  // namespace

namespace {

// Only a ready update or a running version below the lowest safe one puts text in the window. When
// both apply, the warning comes first and the ready text follows after a space.
TEST(UpdateCheck, WindowLine) {
  using update_check::Status;
  using update_check::WindowLine;
  // Reads the feed directly, without a signature check, and dereferences the result at once, so
  // good.json must parse.
  const auto feed = *update_feed::read_feed(material("good.json")).feed;
  const std::string ready = update_check::ready_text({1, 3, 0});
  const std::string unsafe = update_check::below_minimum_safe_text(feed);
  const struct {
    const char* name;
    Status status;
    // True while a ready update is held back by a flight. The text then changes to the waiting one
    // and the line's first flag goes back to false.
    bool waiting;
    // After the text, the first flag is true only for a ready update that is not waiting, and the
    // second only where the running version is below the feed's lowest safe one.
    WindowLine line;
  } rows[] = {
      {"nothing checked", Status{}, false, {}},
      {"up to date", Status{CheckResult::up_to_date, {}, {}, {}, {}, false}, false, {}},
      {"refused: quiet in the window",
       Status{CheckResult::refused, {}, "bad", {}, {}, false},
       false,
       {}},
      {"offer, not yet downloaded", Status{CheckResult::offer, {}, {}, feed, {}, false}, false, {}},
      {"ready",
       Status{CheckResult::ready, {}, {}, feed, "x.exe", false},
       false,
       {ready, true, false}},
      {"ready, waiting for the flight to end",
       Status{CheckResult::ready, {}, {}, feed, "x.exe", false},
       true,
       {std::string(update_check::WAITING_TEXT), false, false}},
      {"below the lowest safe version, offered",
       Status{CheckResult::offer, {}, {}, feed, {}, true},
       false,
       {unsafe, false, true}},
      {"below the lowest safe version, ready",
       Status{CheckResult::ready, {}, {}, feed, "x.exe", true},
       false,
       {unsafe + " " + ready, true, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(update_check::window_line(row.status, row.waiting), row.line);
  }
  EXPECT_THAT(unsafe, HasSubstr("no longer considered safe: please update to 1.3.0"));
}

}  // namespace
