// The update feed: reading it, the policy, the whole check through the platform's verifier
// (libcrypto natively, CNG under Wine) against keys, feeds and signatures that the openssl command
// line and scripts/release.py made for this run (make_update_feed_material.py), the strict DER
// reading of signatures, the trusted keys and the installer check.
#include "corvane_skyloom/update_feed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/platform/signature.h"
#include "corvane_skyloom/update_keys.h"
#include "support/test_support.h"

namespace {

using namespace corvane_skyloom;
using update_feed::Context;
using update_feed::Feed;
using update_feed::Outcome;
using update_feed::Refusal;
using update_feed::SeenFeed;
using update_feed::Version;
using Bytes = std::vector<std::uint8_t>;

// BASE is both the default service address in context() and the front of the installer address in
// base_feed(), so an unchanged feed passes the same-host rule. The good.json made for the run must
// use it too, because the reader test compares its installer_url with it.
const std::string BASE = "https://updates.corvane.test";

// The folder comes from a macro set at build time. Nothing here checks that the file exists, and
// the environment test below relies on that to name a missing one.
std::filesystem::path material(const std::string& name) {
  return std::filesystem::path(SKYLOOM_UPDATE_FEED_MATERIAL) / name;
}

// The view carries its length, so zero bytes inside the text are kept, and bytes above 0x7f keep
// their bit pattern in the unsigned type.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes material_bytes(const std::string& name) {
  return bytes_of(skyloom_test::read_file(material(name)));
}

// The verifier is made on the first call and lives until the program ends, so the returned
// reference stays valid and the tests share one instance.
const platform::SignatureVerifier& verifier() {
  static const auto real = platform::make_signature_verifier();
  return *real;
}

// The point of an openssl-written SubjectPublicKeyInfo: its last 65 bytes.
platform::P256Point point_of_der(const Bytes& der) {
  platform::P256Point point{};
  // An uncompressed P-256 key in this form is 26 bytes of header and 65 of point: 0x04, then X and
  // Y of 32 bytes each, 91 in all. EXPECT is used because gtest's ASSERT macros cannot stand in a
  // function that returns a value.
  EXPECT_EQ(der.size(), 91u);
  // Since the check above does not stop the function, this guard keeps der.end() - 65 inside the
  // buffer. A shorter file leaves the point all zeros.
  if (der.size() >= point.size()) std::copy(der.end() - 65, der.end(), point.begin());
  return point;
}

platform::P256Point trusted_point() {
  return point_of_der(material_bytes("trusted.pub.der"));
}

Version v(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  return Version{major, minor, patch};
}

Feed base_feed() {
  Feed feed;
  feed.version = v(1, 3, 0);
  feed.sequence = 42;
  feed.published = "2026-12-18T03:05:56Z";
  feed.installer_url = BASE + "/sky-loom/updates/CorvaneSkyloom-1.3.0-setup.exe";
  feed.installer_size = 3000;
  feed.installer_sha256.fill(0xab);
  feed.notes = "Landing rates in \u00b1 fpm.";
  feed.minimum_safe_version = v(1, 1, 0);
  return feed;
}

// Without a seen feed there is no earlier sequence to compare with, so the replay rule cannot
// refuse. Rows about replays pass one explicitly.
Context context(Version running, std::optional<SeenFeed> seen = std::nullopt,
                std::string api_base = BASE) {
  return Context{std::move(api_base), running, seen};
}

TEST(UpdateFeedVersion, TextsAndOrder) {
  // A part may have nine digits but not ten: 1234567890 would still fit in 32 bits, yet it is
  // refused. Signs, spaces, suffixes, needless leading zeros and digits outside ASCII are refused
  // as well.
  const struct {
    const char* text;
    bool valid;
  } rows[] = {
      {"1.2.3", true},         {"0.0.0", true},
      {"999999999.0.0", true}, {"1234567890.0.0", false},
      {"01.2.3", false},       {"1.2.03", false},
      {"1.2", false},          {"1.2.3.4", false},
      {"1.2.3 ", false},       {" 1.2.3", false},
      {"+1.2.3", false},       {"1..3", false},
      {"1.2.-3", false},       {"v1.2.3", false},
      {"1.2.3a", false},       {"", false},
      {"1.2.3-beta", false},   {"\xef\xbc\x91.2.3", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto version = update_feed::parse_version(row.text);
    EXPECT_EQ(version.has_value(), row.valid);
    // EXPECT_EQ lets the test go on after a mismatch, so an empty optional must not be
    // dereferenced. Writing the version back must give the same text, which is why 01.2.3 cannot
    // be accepted: it would come back as 1.2.3.
    if (version) {
      EXPECT_EQ(update_feed::version_text(*version), row.text);
    }
  }
  // Numbers, not text: 1.10.0 is newer than 1.9.9.
  EXPECT_GT(*update_feed::parse_version("1.10.0"), *update_feed::parse_version("1.9.9"));
  // The leftmost number that differs decides. 2 beats 1 whatever follows, and in the next line
  // minor 9 is below 10 before the patches 10 and 0 are looked at.
  EXPECT_GT(*update_feed::parse_version("2.0.0"), *update_feed::parse_version("1.99.99"));
  EXPECT_LT(*update_feed::parse_version("0.9.10"), *update_feed::parse_version("0.10.0"));
}

// The good feed as JSON, changed by `change`.
std::string changed_feed(const std::function<void(nlohmann::ordered_json&)>& change) {
  // Starting from the program's own output means a row differs from a readable feed only by its
  // one edit, so a refusal can be put down to that edit. The ordered type keeps the keys in the
  // order they were written.
  auto object = nlohmann::ordered_json::parse(update_feed::feed_json(base_feed()));
  change(object);
  return object.dump(2);
}

TEST(UpdateFeedReader, RefusesWhatIsNotAFeed) {
  // Assigning through the key replaces a present value and adds a missing one, so the same helper
  // serves both the wrong-type rows and the unknown "channel" key.
  const auto set = [](const char* key, nlohmann::ordered_json value) {
    return changed_feed([=](nlohmann::ordered_json& o) { o[key] = value; });
  };
  const auto without = [](const char* key) {
    return changed_feed([=](nlohmann::ordered_json& o) { o.erase(key); });
  };
  const std::string good = update_feed::feed_json(base_feed());
  std::string padded_to_limit = good;
  // The spaces go in just after the opening brace, where JSON allows them, and bring the text to
  // exactly MAX_FEED_BYTES. The good feed must be shorter than the limit, or this unsigned
  // subtraction would wrap. One more trailing space is still valid JSON, so only the size can
  // refuse that row.
  padded_to_limit.insert(1, update_feed::MAX_FEED_BYTES - good.size(), ' ');
  // Limits come in pairs, the last accepted value and the first refused one. Numbers must be
  // written as whole numbers: 3000.0 is refused though it equals 3000. The huge size is the
  // largest unsigned 64-bit value, which would turn into -1 if it were read as signed. The doubled
  // key is made by putting a second version before the good text without its brace, as the JSON
  // library raises no error for a repeat by itself.
  const struct {
    const char* name;
    std::string text;
    bool readable;
  } rows[] = {
      {"the good feed", good, true},
      {"a key it does not know", set("channel", "stable"), true},
      {"exactly the size limit", padded_to_limit, true},
      {"a byte over the size limit", padded_to_limit + " ", false},
      {"not JSON", "{\"version\": \"1.3.0\"", false},
      {"not an object", "[1, 2, 3]", false},
      {"a nested value", set("notes", {{"en", "x"}}), false},
      {"a key twice", "{\"version\": \"1.3.0\", " + good.substr(1), false},
      {"no version", without("version"), false},
      {"no sequence", without("sequence"), false},
      {"no published", without("published"), false},
      {"no installer_url", without("installer_url"), false},
      {"no installer_size", without("installer_size"), false},
      {"no installer_sha256", without("installer_sha256"), false},
      {"no notes", without("notes"), false},
      {"no minimum_safe_version", without("minimum_safe_version"), false},
      {"version a number", set("version", 130), false},
      {"version not X.Y.Z", set("version", "1.3"), false},
      {"minimum_safe_version not X.Y.Z", set("minimum_safe_version", "1.1.0-rc1"), false},
      {"minimum_safe_version newer than version", set("minimum_safe_version", "1.3.1"), false},
      {"minimum_safe_version the version", set("minimum_safe_version", "1.3.0"), true},
      {"sequence a text", set("sequence", "42"), false},
      {"sequence negative", set("sequence", -1), false},
      {"sequence a fraction", set("sequence", 42.5), false},
      {"sequence zero", set("sequence", 0), true},
      {"sequence the largest exact", set("sequence", update_feed::MAX_SEQUENCE), true},
      {"sequence past the largest exact", set("sequence", update_feed::MAX_SEQUENCE + 1), false},
      {"installer_size a text", set("installer_size", "3000"), false},
      {"installer_size negative", set("installer_size", -3000), false},
      {"installer_size zero", set("installer_size", 0), false},
      {"installer_size 3000.0", set("installer_size", 3000.0), false},
      {"installer_size at the limit", set("installer_size", update_feed::MAX_INSTALLER_BYTES),
       true},
      {"installer_size absurd", set("installer_size", update_feed::MAX_INSTALLER_BYTES + 1), false},
      {"installer_size huge", set("installer_size", 18446744073709551615ull), false},
      {"sha256 upper case", set("installer_sha256", std::string(64, 'A')), false},
      {"sha256 63 digits", set("installer_sha256", std::string(63, 'a')), false},
      {"sha256 65 digits", set("installer_sha256", std::string(65, 'a')), false},
      {"sha256 not hex", set("installer_sha256", std::string(63, 'a') + "g"), false},
      {"sha256 a number", set("installer_sha256", 0), false},
      {"notes a number", set("notes", 5), false},
      {"notes at the limit", set("notes", std::string(update_feed::MAX_NOTES_BYTES, 'x')), true},
      {"notes too long", set("notes", std::string(update_feed::MAX_NOTES_BYTES + 1, 'x')), false},
      {"published on 29 February of a leap year", set("published", "2024-02-29T23:59:59Z"), true},
      {"published on 29 February otherwise", set("published", "2026-02-29T00:00:00Z"), false},
      {"published with a space", set("published", "2026-12-18 03:05:56Z"), false},
      {"published at 24:00", set("published", "2026-12-18T24:00:00Z"), false},
      {"published with an offset", set("published", "2026-12-18T03:05:56+00:00"), false},
      {"published a number", set("published", 1766027156), false},
      {"installer_url empty", set("installer_url", ""), false},
      {"installer_url with a space", set("installer_url", BASE + "/a b.exe"), false},
      {"installer_url with a line end", set("installer_url", BASE + "/a\n.exe"), false},
      {"installer_url not ASCII", set("installer_url", BASE + "/\u00e9.exe"), false},
      {"installer_url a number", set("installer_url", 1), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto reading = update_feed::read_feed(row.text);
    // Exactly one side of a reading is filled: a feed with no problem text, or a problem text with
    // no feed.
    EXPECT_EQ(reading.feed.has_value(), row.readable) << reading.problem;
    EXPECT_EQ(reading.problem.empty(), row.readable);
  }
}

TEST(UpdateFeedReader, ReadsWhatTheReleaseScriptWrites) {
  // release.py's feed mode made good.json; the program's writer gives the very same bytes.
  const std::string written = skyloom_test::read_file(material("good.json"));
  const auto reading = update_feed::read_feed(written);
  // This must be an ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(reading.feed) << reading.problem;
  const Feed& feed = *reading.feed;
  EXPECT_EQ(feed.version, v(1, 3, 0));
  EXPECT_EQ(feed.sequence, 42u);
  EXPECT_EQ(feed.published, "2026-12-18T03:05:56Z");
  EXPECT_EQ(feed.installer_url, BASE + "/sky-loom/updates/CorvaneSkyloom-1.3.0-setup.exe");
  EXPECT_EQ(feed.installer_size, 3000u);
  EXPECT_EQ(feed.notes, "Landing rates in \u00b1 fpm.");
  EXPECT_EQ(feed.minimum_safe_version, v(1, 1, 0));
  // Equal bytes matter and not just equal values, because a signature covers the bytes. Key order,
  // indentation, the spelling of the non-ASCII sign in the notes and the end of the text all have
  // to agree between the two writers.
  EXPECT_EQ(update_feed::feed_json(feed), written);
  // The round trip also covers the digest, which the field checks above leave out. Comparing the
  // optional itself makes an unreadable feed fail the test instead of dereferencing nothing.
  EXPECT_EQ(update_feed::read_feed(update_feed::feed_json(base_feed())).feed, base_feed());
}

TEST(UpdateFeedPolicy, Decisions) {
  // Only the address changes, so version and sequence still lead to an offer when the running
  // version is 1.2.0, and the address rules alone decide.
  const auto with_url = [](std::string url) {
    Feed feed = base_feed();
    feed.installer_url = std::move(url);
    return feed;
  };
  const struct {
    const char* name;
    Feed feed;
    Context context;
    Outcome outcome;
    Refusal refusal;
    // The bound is exclusive: 1.0.9 is below the minimum 1.1.0, but 1.1.0 itself is not. The flag
    // does not change the outcome, which is an offer in both rows.
    bool below_minimum_safe;
  } rows[] = {
      {"a newer version", base_feed(), context(v(1, 2, 0)), Outcome::offer, Refusal::none, false},
      {"running the minimum safe version", base_feed(), context(v(1, 1, 0)), Outcome::offer,
       Refusal::none, false},
      {"running below the minimum safe version", base_feed(), context(v(1, 0, 9)), Outcome::offer,
       Refusal::none, true},
      {"running the offered version", base_feed(), context(v(1, 3, 0)), Outcome::up_to_date,
       Refusal::none, false},
      {"an older version: no downgrade", base_feed(), context(v(1, 3, 1)), Outcome::refused,
       Refusal::not_newer, false},
      {"older by number, not by text", base_feed(), context(v(1, 10, 0)), Outcome::refused,
       Refusal::not_newer, false},
      {"a higher sequence than seen", base_feed(), context(v(1, 2, 0), SeenFeed{41, v(1, 2, 0)}),
       Outcome::offer, Refusal::none, false},
      {"the same feed again: nothing new, no attack", base_feed(),
       context(v(1, 2, 0), SeenFeed{42, v(1, 3, 0)}), Outcome::offer, Refusal::none, false},
      {"the same feed again, already installed", base_feed(),
       context(v(1, 3, 0), SeenFeed{42, v(1, 3, 0)}), Outcome::up_to_date, Refusal::none, false},
      {"the seen sequence naming another version", base_feed(),
       context(v(1, 2, 0), SeenFeed{42, v(1, 2, 9)}), Outcome::refused, Refusal::replayed, false},
      {"a lower sequence than seen: an old feed replayed", base_feed(),
       context(v(1, 2, 0), SeenFeed{43, v(1, 2, 0)}), Outcome::refused, Refusal::replayed, false},
      {"a replay is refused before its address is looked at", with_url("http://elsewhere/x"),
       context(v(1, 2, 0), SeenFeed{43, v(1, 2, 0)}), Outcome::refused, Refusal::replayed, false},
      {"installer over http", with_url("http://updates.corvane.test/x.exe"), context(v(1, 2, 0)),
       Outcome::refused, Refusal::installer_not_https, false},
      {"installer without a scheme", with_url("updates.corvane.test/x.exe"), context(v(1, 2, 0)),
       Outcome::refused, Refusal::installer_not_https, false},
      {"installer host in capitals", with_url("HTTPS://Updates.Corvane.TEST/x.exe"),
       context(v(1, 2, 0)), Outcome::offer, Refusal::none, false},
      {"installer on another host", with_url("https://downloads.example.com/x.exe"),
       context(v(1, 2, 0)), Outcome::refused, Refusal::installer_elsewhere, false},
      {"installer on a longer host", with_url("https://updates.corvane.test.example.net/x.exe"),
       context(v(1, 2, 0)), Outcome::refused, Refusal::installer_elsewhere, false},
      {"installer with user information", with_url("https://updates.corvane.test@evil.test/x"),
       context(v(1, 2, 0)), Outcome::refused, Refusal::installer_elsewhere, false},
      {"installer behind a backslash", with_url("https://evil.test\\@updates.corvane.test/x"),
       context(v(1, 2, 0)), Outcome::refused, Refusal::installer_elsewhere, false},
      {"installer on another port", with_url("https://updates.corvane.test:8443/x.exe"),
       context(v(1, 2, 0)), Outcome::refused, Refusal::installer_elsewhere, false},
      {"installer on the service's own port", with_url("https://127.0.0.1:8443/x.exe"),
       context(v(1, 2, 0), std::nullopt, "https://127.0.0.1:8443"), Outcome::offer, Refusal::none,
       false},
      {"a service address without a host", base_feed(),
       context(v(1, 2, 0), std::nullopt, "not an address"), Outcome::refused,
       Refusal::installer_elsewhere, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto verdict = update_feed::decide(row.feed, row.context);
    EXPECT_EQ(verdict.outcome, row.outcome);
    EXPECT_EQ(verdict.refusal, row.refusal);
    EXPECT_EQ(verdict.running_below_minimum_safe, row.below_minimum_safe);
    // A reason is given for refusals alone, while being up to date counts as a normal result
    // without one.
    EXPECT_EQ(verdict.reason.empty(), row.outcome != Outcome::refused) << verdict.reason;
    // A refused feed is withheld, so a caller cannot go on to use its address. An up-to-date
    // verdict still carries the feed.
    EXPECT_EQ(verdict.feed.has_value(), row.outcome != Outcome::refused);
  }
}

// Every row through check_feed with the platform's verifier and what openssl made for this run.
TEST(UpdateFeedCheck, RefusalTable) {
  const Bytes good = material_bytes("good.json");
  const Bytes signature = material_bytes("good.json.sig");
  Bytes changed = good;
  // Flipping one bit in the middle keeps the size the same and leaves the signature well formed,
  // so the row must end as untrusted_signature and not as bad_signature.
  changed[changed.size() / 2] ^= 0x01;
  Bytes line_added = good;
  // A JSON reader would ignore this line end, but the signature covers the exact bytes, so the
  // feed must not be normalised before it is verified.
  line_added.push_back('\n');
  Bytes signature_and_more = signature;
  signature_and_more.push_back(0x00);
  Bytes too_large = good;
  // The limit's worth of spaces on top of the good feed is over the limit for certain. The old
  // signature no longer fits these bytes either, so getting too_large shows that the size is
  // checked first.
  too_large.insert(too_large.begin() + 1, update_feed::MAX_FEED_BYTES, ' ');
  // The key that signed the material stands second, so the accepted rows also show that the check
  // goes on to later keys when the first does not match.
  const std::vector<platform::P256Point> development = {update_keys::RELEASE_KEY, trusted_point()};
  const std::vector<platform::P256Point> release_only = {update_keys::RELEASE_KEY};
  // Feed and signature share a stem, so signed_file("twice") reads twice.json and twice.json.sig.
  // These feeds are properly signed, which lets their rows get past the signature and fail for
  // their content.
  const auto signed_file = [](const char* name) {
    return std::pair{material_bytes(std::string(name) + ".json"),
                     material_bytes(std::string(name) + ".json.sig")};
  };
  // The expected refusals tell two cases apart: bad_signature when the bytes are not a strict DER
  // signature, untrusted_signature when they are but no given key verifies them. An empty key list
  // therefore refuses everything. Malformed content and policy refusals appear only in rows whose
  // signature verifies.
  const struct {
    const char* name;
    Bytes feed;
    Bytes signature;
    std::vector<platform::P256Point> keys;
    Context context;
    Outcome outcome;
    Refusal refusal;
  } rows[] = {
      {"signed by a trusted key", good, signature, development, context(v(1, 2, 0)), Outcome::offer,
       Refusal::none},
      {"no signature",
       good,
       {},
       development,
       context(v(1, 2, 0)),
       Outcome::refused,
       Refusal::bad_signature},
      {"the raw r || s form", good, material_bytes("good.json.raw"), development,
       context(v(1, 2, 0)), Outcome::refused, Refusal::bad_signature},
      {"a byte after the signature", good, signature_and_more, development, context(v(1, 2, 0)),
       Outcome::refused, Refusal::bad_signature},
      {"signed by a key nobody trusts", good, material_bytes("good.json.stranger.sig"), development,
       context(v(1, 2, 0)), Outcome::refused, Refusal::untrusted_signature},
      {"the packaged build trusts the release key alone", good, signature, release_only,
       context(v(1, 2, 0)), Outcome::refused, Refusal::untrusted_signature},
      {"no key trusted at all",
       good,
       signature,
       {},
       context(v(1, 2, 0)),
       Outcome::refused,
       Refusal::untrusted_signature},
      {"a byte changed after signing", changed, signature, development, context(v(1, 2, 0)),
       Outcome::refused, Refusal::untrusted_signature},
      {"a line end added after signing", line_added, signature, development, context(v(1, 2, 0)),
       Outcome::refused, Refusal::untrusted_signature},
      {"another feed's signature", good, material_bytes("truncated.json.sig"), development,
       context(v(1, 2, 0)), Outcome::refused, Refusal::untrusted_signature},
      {"too large, before its signature is looked at", too_large, signature, development,
       context(v(1, 2, 0)), Outcome::refused, Refusal::too_large},
      {"signed but not JSON", signed_file("truncated").first, signed_file("truncated").second,
       development, context(v(1, 2, 0)), Outcome::refused, Refusal::malformed},
      {"signed but without installer_size", signed_file("no-size").first,
       signed_file("no-size").second, development, context(v(1, 2, 0)), Outcome::refused,
       Refusal::malformed},
      {"signed with a key twice", signed_file("twice").first, signed_file("twice").second,
       development, context(v(1, 2, 0)), Outcome::refused, Refusal::malformed},
      {"signed, installer over http", signed_file("plain-http").first,
       signed_file("plain-http").second, development, context(v(1, 2, 0)), Outcome::refused,
       Refusal::installer_not_https},
      {"signed, installer on another host", signed_file("other-host").first,
       signed_file("other-host").second, development, context(v(1, 2, 0)), Outcome::refused,
       Refusal::installer_elsewhere},
      {"signed, installer behind user information", signed_file("user-info").first,
       signed_file("user-info").second, development, context(v(1, 2, 0)), Outcome::refused,
       Refusal::installer_elsewhere},
      {"signed, an old feed replayed", good, signature, development,
       context(v(1, 2, 0), SeenFeed{43, v(1, 3, 1)}), Outcome::refused, Refusal::replayed},
      {"signed, the same feed again", good, signature, development,
       context(v(1, 2, 0), SeenFeed{42, v(1, 3, 0)}), Outcome::offer, Refusal::none},
      {"signed, a downgrade", good, signature, development, context(v(1, 4, 0)), Outcome::refused,
       Refusal::not_newer},
      {"signed, the running version", good, signature, development, context(v(1, 3, 0)),
       Outcome::up_to_date, Refusal::none},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto verdict =
        update_feed::check_feed(row.feed, row.signature, row.keys, row.context, verifier());
    // The reason is printed on a mismatch, which tells which rule answered in place of the
    // expected one.
    EXPECT_EQ(verdict.outcome, row.outcome) << verdict.reason;
    EXPECT_EQ(verdict.refusal, row.refusal) << verdict.reason;
    EXPECT_EQ(verdict.reason.empty(), row.outcome != Outcome::refused);
  }
}

// DER bytes from hex, for the hand-made signatures below.
Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  // Two digits make one byte, so "3006" becomes 0x30, 0x06. Comparing i + 1 with the size handles
  // the empty string without unsigned wrap-around and drops an odd last digit, so a row's hex must
  // have an even length.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

TEST(UpdateFeedSignature, OpenSslFormsAndTheVerifier) {
  const Bytes der = material_bytes("good.json.sig");
  const Bytes raw_bytes = material_bytes("good.json.raw");
  const Bytes good = material_bytes("good.json");
  // The copy below writes into a fixed array of 64 bytes, r in the first 32 and s in the last 32,
  // so a longer file has to stop the test here.
  ASSERT_EQ(raw_bytes.size(), 64u);
  platform::P256Signature raw{};
  std::copy(raw_bytes.begin(), raw_bytes.end(), raw.begin());

  // The reading agrees with openssl asn1parse's, and OpenSSL writes the one canonical form.
  const auto read = platform::ecdsa_der_to_raw(der);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, raw);
  // The opposite direction must give openssl's own bytes, which ties both conversions to an
  // outside reference and not merely to each other.
  EXPECT_EQ(platform::ecdsa_raw_to_der(raw), der);

  EXPECT_TRUE(verifier().verify_p256_sha256(trusted_point(), good, raw));
  Bytes changed = good;
  changed.back() ^= 0x80;
  EXPECT_FALSE(verifier().verify_p256_sha256(trusted_point(), changed, raw));
  // The release key is a real point on the curve but not the signer's, so the refusal here comes
  // from the signature and not from an unusable key.
  EXPECT_FALSE(verifier().verify_p256_sha256(update_keys::RELEASE_KEY, good, raw));
  platform::P256Signature other_s = raw;
  // Byte 63 is the lowest byte of s. The value stays well formed and r is untouched, so the
  // verification itself has to fail.
  other_s[63] ^= 0x01;
  EXPECT_FALSE(verifier().verify_p256_sha256(trusted_point(), good, other_s));
  // A point that is not on the curve is no key.
  platform::P256Point off_curve = trusted_point();
  // Byte 64 is the last byte of Y. With X unchanged, the altered Y no longer satisfies the curve
  // equation, and the verifier must answer false for such a key, not throw.
  off_curve[64] ^= 0x01;
  EXPECT_FALSE(verifier().verify_p256_sha256(off_curve, good, raw));
}

TEST(UpdateFeedSignature, StrictDer) {
  // This is the order of the P-256 group. Both r and s must lie from 1 to n - 1, so n - 1 is the
  // largest value that may be read and n the first that may not.
  const std::string n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string n_less_1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  // In 3006020101020102, 30 opens a sequence of 6 bytes, 020101 is r = 1 and 020102 is s = 2. DER
  // integers are signed, so n - 1, which starts with ff, needs a leading zero byte: 0x21 = 33
  // bytes of content, and 3 + 2 + 33 = 38 = 0x26 for the sequence. The same rule makes 81
  // negative, and makes a zero before 01 or 70 needless.
  const struct {
    const char* name;
    std::string hex;
    bool readable;
  } rows[] = {
      {"small r and s", "3006020101020102", true},
      {"s = n - 1 with its sign byte", "3026020101022100" + n_less_1, true},
      {"s = n", "3026020101022100" + n, false},
      {"r = 0", "3006020100020101", false},
      {"r negative", "3006020181020101", false},
      {"r with a needless zero byte", "300702020001020101", false},
      {"r with a sign byte where none is needed", "300702020070020101", false},
      {"s of 33 bytes past the sign byte", "3027020101022201" + n + "00", false},
      {"a byte after the sequence", "300602010102010100", false},
      {"sequence length one too long", "3007020101020101", false},
      {"sequence length one too short", "3005020101020101", false},
      {"long-form sequence length", "308106020101020101", false},
      {"long-form integer length", "300702810101020101", false},
      {"a BIT STRING for r", "3006030101020101", false},
      {"a SET for the sequence", "3106020101020101", false},
      {"a third integer", "3009020101020101020101", false},
      {"one integer", "3003020101", false},
      {"an empty integer", "30050200020101", false},
      {"nothing", "", false},
      {"64 raw bytes", std::string(128, '1'), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto raw = platform::ecdsa_der_to_raw(from_hex(row.hex));
    EXPECT_EQ(raw.has_value(), row.readable);
    // What is read is what DER writes: no other spelling of the same r and s gets through.
    if (raw) {
      EXPECT_EQ(platform::ecdsa_raw_to_der(*raw), from_hex(row.hex));
    }
  }
}

TEST(UpdateKeys, ReleaseKeyAndDevelopmentKey) {
  // The built-in point is the packaged PEM file's, as openssl reads that file.
  EXPECT_EQ(update_keys::RELEASE_KEY, point_of_der(material_bytes("release.pub.der")));
  // The same key is reached by two routes, openssl's DER file above and the program's own PEM
  // reader here, so a mistake in one of them shows.
  EXPECT_EQ(update_keys::p256_point_from_pem(skyloom_test::read_file(SKYLOOM_RELEASE_KEY_PEM)),
            update_keys::RELEASE_KEY);
  const std::string test_pem = skyloom_test::read_file(material("trusted.pub.pem"));
  EXPECT_EQ(update_keys::p256_point_from_pem(test_pem), trusted_point());

  std::string bad_base64 = test_pem;
  // The header line takes 26 characters and its line end one more, so position 40 lies in the
  // base64 body, where '*' is not a valid character.
  bad_base64[40] = '*';
  std::string cut = test_pem;
  // Four base64 characters stand for three bytes. The remaining text still has a length that
  // base64 allows, but it decodes to 88 bytes instead of 91, so the key's length and structure
  // must be checked after decoding.
  cut.erase(60, 4);
  // The private key file is PEM as well, so being PEM is not enough for a text to count as a
  // public key. The last two texts have an empty body and nothing at all.
  for (const std::string& text :
       {skyloom_test::read_file(material("trusted.key.pem")), bad_base64, cut,
        std::string("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n"), std::string()}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(update_keys::p256_point_from_pem(text));
  }

  using Keys = std::vector<platform::P256Point>;
  // With the packaged flag set, even a perfectly readable test key is ignored.
  EXPECT_EQ(update_keys::trusted_keys(true, test_pem), Keys{update_keys::RELEASE_KEY});
  // The development key is added after the release key and does not replace it.
  EXPECT_EQ(update_keys::trusted_keys(false, test_pem),
            (Keys{update_keys::RELEASE_KEY, trusted_point()}));
  // A test key that cannot be read, or is not given, adds nothing and is no error: the list falls
  // back to the release key and is never empty.
  EXPECT_EQ(update_keys::trusted_keys(false, bad_base64), Keys{update_keys::RELEASE_KEY});
  EXPECT_EQ(update_keys::trusted_keys(false, std::nullopt), Keys{update_keys::RELEASE_KEY});
}

TEST(UpdateKeys, DevelopmentBuildTakesTheKeyNamedInTheEnvironment) {
  // The rest of the test needs a development build, since a packaged one trusts the release key
  // alone whatever key is named.
  ASSERT_FALSE(config::PACKAGED_BUILD);
  const Bytes good = material_bytes("good.json");
  const Bytes signature = material_bytes("good.json.sig");
  {
    // The variable holds the path of a PEM file, not the key text. The braces end this object's
    // life before the loop below sets its own values.
    skyloom_test::ScopedEnv key(std::string(update_keys::TEST_KEY_ENV),
                                material("trusted.pub.pem").string());
    const auto keys = update_keys::trusted_keys();
    EXPECT_EQ(
        update_feed::check_feed(good, signature, keys, context(v(1, 2, 0)), verifier()).outcome,
        Outcome::offer);
  }
  // The four cases are no value, an empty value, a path to a missing file, and a file that exists
  // but holds no PEM key.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional(material("no such file.pem").string()),
        std::optional(material("good.json").string())}) {
    skyloom_test::ScopedEnv key(std::string(update_keys::TEST_KEY_ENV), value);
    const auto keys = update_keys::trusted_keys();
    EXPECT_EQ(keys, std::vector<platform::P256Point>{update_keys::RELEASE_KEY});
    // The feed and signature are the ones accepted above, so only the missing development key can
    // explain this refusal.
    EXPECT_EQ(
        update_feed::check_feed(good, signature, keys, context(v(1, 2, 0)), verifier()).refusal,
        Refusal::untrusted_signature);
  }
}

TEST(UpdateDownload, SizeAndDigest) {
  // The feed is taken out of the temporary reading into a value of its own, so it stays valid
  // after this statement.
  const auto feed = update_feed::read_feed(skyloom_test::read_file(material("good.json"))).feed;
  ASSERT_TRUE(feed);
  const Bytes installer = material_bytes("CorvaneSkyloom-1.3.0-setup.exe");
  Bytes changed = installer;
  // The installer must be longer than 1234 bytes for this index; the feed gives its size as 3000.
  // Changing a byte in place keeps the size right, so only the digest can notice it.
  changed[1234] ^= 0x20;
  Bytes shorter(installer.begin(), installer.end() - 1);
  Bytes longer = installer;
  longer.push_back(0);
  // Downloads of 2999, 3001 and 0 bytes have a wrong digest too, yet wrong_size is expected, so
  // the size must be compared first.
  const struct {
    const char* name;
    Bytes download;
    update_feed::DownloadCheck check;
  } rows[] = {
      {"the installer", installer, update_feed::DownloadCheck::matches},
      {"a byte changed", changed, update_feed::DownloadCheck::wrong_sha256},
      {"a byte short", shorter, update_feed::DownloadCheck::wrong_size},
      {"a byte more", longer, update_feed::DownloadCheck::wrong_size},
      {"nothing", {}, update_feed::DownloadCheck::wrong_size},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto check = update_feed::check_download(*feed, row.download, verifier());
    EXPECT_EQ(check, row.check);
    // The problem text is empty for a match and for no other result, so a caller can use it
    // directly as the message to show.
    EXPECT_EQ(update_feed::download_problem(check).empty(),
              row.check == update_feed::DownloadCheck::matches);
  }
  // FIPS 180-2's first example.
  EXPECT_EQ(
      verifier().sha256(bytes_of("abc")),
      (platform::Sha256Digest{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                              0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                              0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad}));
}

}  // namespace
