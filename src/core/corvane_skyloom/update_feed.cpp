/*
 * Turns the raw bytes of an update feed and its signature into a verdict: refused with a reason,
 * up to date, or an offer. `check_feed` leads the way: it bounds the size, verifies the signature
 * over the bytes as received, lets `read_feed` turn them into a `Feed`, and hands that to
 * `decide`, which weighs it against the running version and the last feed seen. No state is kept
 * here: what was seen before comes in through `Context`, and `seen_from` makes the record that a
 * later `decide` compares with. Once an installer has been fetched, `check_download` holds it
 * against the size and digest in the same feed.
 */
#include "corvane_skyloom/update_feed.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <nlohmann/json.hpp>

#include "corvane_skyloom/address.h"
#include "corvane_skyloom/json_shape.h"

namespace corvane_skyloom::update_feed {

namespace {

using json = nlohmann::json;

// One object of scalars: more depth or values than that is no feed.
constexpr int MAX_DEPTH = 1;
constexpr std::size_t MAX_VALUES = 64;
// Nine digits reach 999999999 at most, which fits the 32-bit parts of a version, so
// `parse_version` need not look for overflow.
constexpr std::size_t VERSION_PART_DIGITS = 9;

// ASCII digits only, whatever the locale.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Changes A to Z alone and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// "YYYY-MM-DDTHH:MM:SSZ" naming a real day and time.
bool is_utc_time(std::string_view text) {
  // A 'd' stands for one digit; every other character must match itself, including the capital T
  // and Z.
  constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != SHAPE.size()) return false;
  for (std::size_t i = 0; i < SHAPE.size(); ++i) {
    if (SHAPE[i] == 'd' ? !is_digit(text[i]) : text[i] != SHAPE[i]) return false;
  }
  // The result of `from_chars` needs no check, because the loop above has proved that these
  // positions hold digits.
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    std::from_chars(text.data() + at, text.data() + at + length, value);
    return value;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  // 2000 and 2028 are leap years by this rule, 2100 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table is read: month 00 would index DAYS at -1, and month 13 past its
  // end.
  if (month < 1 || month > 12) return false;
  const int days = DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
  // Hour 24 and second 60 are refused, so a leap second cannot be written in a feed.
  return day >= 1 && day <= days && number(11, 2) <= 23 && number(14, 2) <= 59 &&
         number(17, 2) <= 59;
}

// Takes exactly 64 digits, two for each byte with the high half first: "a7" gives 10 * 16 + 7 =
// 167. The length test also keeps every `substr` below within the text.
std::optional<platform::Sha256Digest> parse_sha256(std::string_view hex) {
  platform::Sha256Digest digest{};
  if (hex.size() != 2 * digest.size()) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    int value = 0;
    for (const char c : hex.substr(2 * i, 2)) {
      if (is_digit(c)) {
        value = value * 16 + (c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value = value * 16 + (c - 'a' + 10);
      } else {
        return std::nullopt;  // upper case too: one spelling per digest
      }
    }
    digest[i] = static_cast<std::uint8_t>(value);
  }
  return digest;
}

// The reverse of `parse_sha256`: it writes the lower-case spelling, the only one that function
// accepts.
std::string sha256_hex(const platform::Sha256Digest& digest) {
  constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : digest) {
    hex.push_back(DIGITS[byte >> 4]);
    hex.push_back(DIGITS[byte & 0x0f]);
  }
  return hex;
}

bool is_plain_url_text(std::string_view url) {
  return !url.empty() && url.size() <= MAX_URL_BYTES &&
         std::all_of(url.begin(), url.end(), [](char c) {
           // `char` may be signed; the cast makes the range below mean 0x21 to 0x7e on every
           // platform.
           const auto byte = static_cast<unsigned char>(c);
           return byte > 0x20 && byte < 0x7f;  // no spaces, controls or non-ASCII
         });
}

// The key `name` of `object`; the problem goes to `problem` when it is missing.
const json* field(const json& object, const char* name, std::string& problem) {
  // The pointer returned points into `object` and is good only as long as that lives. A key whose
  // value is null counts as found; the callers' type tests refuse it.
  const auto found = object.find(name);
  if (found == object.end()) {
    problem = std::string("\"") + name + "\" is missing";
    return nullptr;
  }
  return &*found;
}

// An empty text is accepted here; a field that must not be empty needs its own test in
// `read_feed`.
std::optional<std::string> text_field(const json& object, const char* name, std::string& problem) {
  const json* value = field(object, name, problem);
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    problem = std::string("\"") + name + "\" is not a text";
    return std::nullopt;
  }
  return value->get<std::string>();
}

// A JSON whole number from 0 (1 with `positive`) to `max`; "1.0", "1e3" and "-1" are not.
std::optional<std::uint64_t> count_field(const json& object, const char* name, bool positive,
                                         std::uint64_t max, std::string& problem) {
  const json* value = field(object, name, problem);
  if (!value) return std::nullopt;
  // The JSON reader stores a whole number without a sign as unsigned, one with a minus sign as
  // signed, and one with a fraction or exponent as floating point. A number too large for 64 bits
  // becomes floating point too, so it is refused here rather than wrapped.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number <= max && (!positive || number > 0)) return number;
  }
  problem = std::string("\"") + name + "\" is not a whole number from " + (positive ? "1" : "0") +
            " to " + std::to_string(max);
  return std::nullopt;
}

std::optional<Version> version_field(const json& object, const char* name, std::string& problem) {
  const auto text = text_field(object, name, problem);
  if (!text) return std::nullopt;
  const auto version = parse_version(*text);
  if (!version) problem = std::string("\"") + name + "\" is not MAJOR.MINOR.PATCH";
  return version;
}

// Parses `bytes` as one JSON value, noting a key that appears twice in the outer object: the
// JSON reader keeps the last, another reader might keep the first.
json parse_without_duplicates(std::string_view bytes, std::string& duplicate) {
  std::set<std::string> keys;
  const json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event,
                                                json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && duplicate.empty() &&
        !keys.insert(parsed.get<std::string>()).second) {
      duplicate = parsed.get<std::string>();
    }
    // True keeps the value; the callback only watches and drops nothing.
    return true;
  };
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // `read_feed` tests for.
  return json::parse(bytes.begin(), bytes.end(), note_keys, false);
}

// The authority ("host" or "host:port", lower case) of an https address with no user
// information and no backslash before its path; nothing for any other address.
std::optional<std::string> authority_of(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(separator + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of("@\\") != std::string_view::npos) {
    return std::nullopt;
  }
  return ascii_lower(authority);
}

// The verdict carries no feed, so a caller has nothing to offer or download from a refusal.
Verdict refused(Refusal refusal, std::string reason) {
  Verdict verdict;
  verdict.outcome = Outcome::refused;
  verdict.refusal = refusal;
  verdict.reason = std::move(reason);
  return verdict;
}

}  // namespace

// Cuts one part off the front in each round: "1.20.3" leaves "20.3", then "3", and the last round
// takes all that remains. A fourth part therefore fails the digit test, as "3.4" would. Leading
// zeros are refused ("1.02.0"), which leaves one spelling per version, the one `version_text`
// writes.
std::optional<Version> parse_version(std::string_view text) {
  std::uint32_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const auto end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    if (digits.empty() || digits.size() > VERSION_PART_DIGITS ||
        !std::all_of(digits.begin(), digits.end(), is_digit) ||
        (digits.size() > 1 && digits[0] == '0')) {
      return std::nullopt;
    }
    std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::string version_text(const Version& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
}

// Stops at the first problem and returns it as text; `reading.feed` is set only at the very end,
// so a feed is present exactly when every field passed. Keys it does not know are ignored as long
// as the shape limits hold.
Reading read_feed(std::string_view bytes) {
  Reading reading;
  std::string& problem = reading.problem;
  if (bytes.size() > MAX_FEED_BYTES) {
    problem = "longer than " + std::to_string(MAX_FEED_BYTES) + " bytes";
    return reading;
  }
  // Looks at the raw bytes, before the parser builds any values from them.
  if (!json_shape::fits(bytes, MAX_DEPTH, MAX_VALUES)) {
    problem = "not one object of plain values";
    return reading;
  }
  std::string duplicate;
  const json object = parse_without_duplicates(bytes, duplicate);
  // Tested before the type, since a discarded value is not an object either and would get the
  // wrong reason.
  if (object.is_discarded()) {
    problem = "not JSON";
    return reading;
  }
  if (!object.is_object()) {
    problem = "not a JSON object";
    return reading;
  }
  if (!duplicate.empty()) {
    problem = "\"" + duplicate + "\" appears twice";
    return reading;
  }

  Feed feed;
  const auto version = version_field(object, "version", problem);
  if (!version) return reading;
  feed.version = *version;
  // Zero is a valid sequence, whereas the installer's size below must be at least 1.
  const auto sequence = count_field(object, "sequence", false, MAX_SEQUENCE, problem);
  if (!sequence) return reading;
  feed.sequence = *sequence;
  const auto published = text_field(object, "published", problem);
  if (!published) return reading;
  if (!is_utc_time(*published)) {
    problem = "\"published\" is not a UTC time like 2026-12-18T03:05:56Z";
    return reading;
  }
  feed.published = *published;
  const auto url = text_field(object, "installer_url", problem);
  if (!url) return reading;
  if (!is_plain_url_text(*url)) {
    problem = "\"installer_url\" is empty, longer than " + std::to_string(MAX_URL_BYTES) +
              " bytes, or holds spaces, controls or non-ASCII characters";
    return reading;
  }
  feed.installer_url = *url;
  const auto size = count_field(object, "installer_size", true, MAX_INSTALLER_BYTES, problem);
  if (!size) return reading;
  feed.installer_size = *size;
  const auto sha_text = text_field(object, "installer_sha256", problem);
  if (!sha_text) return reading;
  const auto sha = parse_sha256(*sha_text);
  if (!sha) {
    problem = "\"installer_sha256\" is not 64 lower-case hexadecimal digits";
    return reading;
  }
  feed.installer_sha256 = *sha;
  const auto notes = text_field(object, "notes", problem);
  if (!notes) return reading;
  // Counts UTF-8 bytes, not characters, so notes with accented letters reach the limit sooner.
  if (notes->size() > MAX_NOTES_BYTES) {
    problem = "\"notes\" is longer than " + std::to_string(MAX_NOTES_BYTES) + " bytes";
    return reading;
  }
  feed.notes = *notes;
  const auto minimum = version_field(object, "minimum_safe_version", problem);
  if (!minimum) return reading;
  // Equal is allowed: version 1.3.0 may name 1.3.0 as its minimum, but not 1.3.1. `decide` relies
  // on this when it looks at the minimum for offers alone.
  if (*minimum > feed.version) {
    problem = "\"minimum_safe_version\" is newer than \"version\"";
    return reading;
  }
  feed.minimum_safe_version = *minimum;
  reading.feed = std::move(feed);
  return reading;
}

// Writes the keys in the order given here, indented by two spaces, with non-ASCII characters
// escaped. A signature covers the exact bytes, so any change to this layout gives text that an
// earlier signature no longer fits. `dump` throws if a text is not valid UTF-8.
std::string feed_json(const Feed& feed) {
  nlohmann::ordered_json object;
  object["version"] = version_text(feed.version);
  object["sequence"] = feed.sequence;
  object["published"] = feed.published;
  object["installer_url"] = feed.installer_url;
  object["installer_size"] = feed.installer_size;
  object["installer_sha256"] = sha256_hex(feed.installer_sha256);
  object["notes"] = feed.notes;
  object["minimum_safe_version"] = version_text(feed.minimum_safe_version);
  return object.dump(2, ' ', true) + "\n";
}

// Plain joining: no slash is added or removed between the base and the path.
std::string feed_url(std::string_view api_base) {
  return std::string(api_base) + std::string(FEED_PATH);
}

std::string signature_url(std::string_view api_base) {
  return std::string(api_base) + std::string(SIGNATURE_PATH);
}

// Expects a feed whose signature has already been verified, since it checks none itself. With
// sequence 7 and version 1.3.0 seen before, sequence 6 is refused, 7 with 1.3.0 goes on, 7 with
// 1.4.0 is refused, and 8 goes on. Without a seen feed these comparisons are skipped.
Verdict decide(const Feed& feed, const Context& context) {
  if (context.seen) {
    const SeenFeed& seen = *context.seen;
    if (feed.sequence < seen.sequence) {
      return refused(Refusal::replayed, "its sequence " + std::to_string(feed.sequence) +
                                            " is lower than " + std::to_string(seen.sequence) +
                                            ", seen before; an old feed was sent again");
    }
    // The same feed fetched again is nothing new and no attack; the same number on another
    // version is not the publisher's way.
    if (feed.sequence == seen.sequence && feed.version != seen.version) {
      return refused(Refusal::replayed, "its sequence " + std::to_string(feed.sequence) +
                                            " was seen before with version " +
                                            version_text(seen.version));
    }
  }
  const auto [scheme, host] = address::scheme_and_host(feed.installer_url);
  if (scheme != "https") {
    return refused(Refusal::installer_not_https, "its installer address is not https");
  }
  const auto installer_authority = authority_of(feed.installer_url);
  const auto service_authority = authority_of(context.api_base);
  // Both must be present before they are compared; an address without a usable authority is
  // refused, never treated as equal to another.
  if (!installer_authority || !service_authority || *installer_authority != *service_authority) {
    return refused(Refusal::installer_elsewhere,
                   "its installer address is not on the service's host " +
                       service_authority.value_or("(none)"));
  }
  // Older is refused even with a higher sequence; the same version is up to date, and only a newer
  // one becomes an offer.
  if (feed.version < context.running) {
    return refused(Refusal::not_newer, "it offers " + version_text(feed.version) +
                                           ", older than the running " +
                                           version_text(context.running));
  }
  Verdict verdict;
  verdict.feed = feed;
  if (feed.version == context.running) {
    verdict.outcome = Outcome::up_to_date;
    return verdict;
  }
  verdict.outcome = Outcome::offer;
  // Set for offers only: `read_feed` ensures the minimum is not above the offered version, so a
  // program already running that version cannot be below it. Running 1.2.0 with a minimum of 1.2.5
  // and an offer of 1.3.0 sets it.
  verdict.running_below_minimum_safe = context.running < feed.minimum_safe_version;
  return verdict;
}

// The order matters: the size limit bounds what the verifier must hash, and the signature is
// checked before any of the feed is parsed, so `read_feed` and `decide` see only bytes that a
// trusted key signed.
Verdict check_feed(std::span<const std::uint8_t> feed_bytes,
                   std::span<const std::uint8_t> signature_bytes,
                   std::span<const platform::P256Point> trusted_keys, const Context& context,
                   const platform::SignatureVerifier& verifier) {
  if (feed_bytes.size() > MAX_FEED_BYTES) {
    return refused(Refusal::too_large,
                   "it is longer than " + std::to_string(MAX_FEED_BYTES) + " bytes");
  }
  if (signature_bytes.empty()) return refused(Refusal::bad_signature, "it has no signature");
  // The signature arrives DER-encoded, while the verifier takes the raw form.
  const auto signature = platform::ecdsa_der_to_raw(signature_bytes);
  if (!signature) {
    return refused(Refusal::bad_signature, "its signature is not a DER ECDSA P-256 signature");
  }
  // One matching key is enough, which lets several be trusted at once. With no keys at all the
  // result is false and the feed is refused.
  const bool trusted =
      std::any_of(trusted_keys.begin(), trusted_keys.end(), [&](const platform::P256Point& key) {
        return verifier.verify_p256_sha256(key, feed_bytes, *signature);
      });
  if (!trusted) {
    return refused(Refusal::untrusted_signature,
                   "its signature is not by a trusted key, or the feed was changed after signing");
  }
  // A view of the very bytes just verified, not a copy; `read_feed` copies what it keeps, so the
  // feed does not depend on the buffer afterwards.
  const Reading reading = read_feed(
      std::string_view(reinterpret_cast<const char*>(feed_bytes.data()), feed_bytes.size()));
  if (!reading.feed) return refused(Refusal::malformed, "it is malformed: " + reading.problem);
  return decide(*reading.feed, context);
}

// Both values are needed: `decide` refuses a lower sequence, and also the same sequence on a
// different version.
SeenFeed seen_from(const Feed& feed) {
  return SeenFeed{feed.sequence, feed.version};
}

DownloadCheck check_download(const Feed& feed, std::span<const std::uint8_t> installer,
                             const platform::SignatureVerifier& verifier) {
  // The cheap comparison first: a file of the wrong length is turned away without being hashed.
  if (installer.size() != feed.installer_size) return DownloadCheck::wrong_size;
  if (verifier.sha256(installer) != feed.installer_sha256) return DownloadCheck::wrong_sha256;
  return DownloadCheck::matches;
}

// Empty for a match. The switch has no default, so a compiler can warn when a new `DownloadCheck`
// value is not handled.
std::string download_problem(DownloadCheck check) {
  switch (check) {
    case DownloadCheck::wrong_size:
      return "its size is not the feed's";
    case DownloadCheck::wrong_sha256:
      return "its SHA-256 is not the feed's";
    case DownloadCheck::matches:
      break;
  }
  return "";
}

}  // namespace corvane_skyloom::update_feed
