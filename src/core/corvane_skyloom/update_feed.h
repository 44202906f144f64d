// The signed update feed: reading it, deciding whether it offers an update, and checking the
// installer it names once downloaded. docs/updates.md describes the format and the decisions.
//
//   const auto verdict = update_feed::check_feed(feed_bytes, signature_bytes,
//                                                update_keys::trusted_keys(), context, verifier);
//   if (verdict.outcome == update_feed::Outcome::refused)
//     log.warning(update_feed::REFUSAL_LOG_FORMAT, verdict.reason);
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/platform/signature.h"

namespace corvane_skyloom::update_feed {

// Beside the API base: "{api_base}/sky-loom/updates/stable.json" and its detached signature.
inline constexpr std::string_view FEED_PATH = "/sky-loom/updates/stable.json";
inline constexpr std::string_view SIGNATURE_PATH = "/sky-loom/updates/stable.json.sig";

// A feed is well under 1 KiB; a longer one is refused before anything else is done with it.
inline constexpr std::size_t MAX_FEED_BYTES = 16 * 1024;
// The signature file: the DER form of r and s, at most 72 bytes.
inline constexpr std::size_t MAX_SIGNATURE_BYTES = platform::MAX_DER_SIGNATURE_BYTES;
// The installer is about 1 MB; a feed that announces more than this is not believed.
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = 64ull * 1024 * 1024;
// Sequence numbers stay exact in every JSON reader, doubles included.
inline constexpr std::uint64_t MAX_SEQUENCE = (1ull << 53) - 1;
inline constexpr std::size_t MAX_NOTES_BYTES = 4000;
inline constexpr std::size_t MAX_URL_BYTES = 2000;

// The WARNING line for a refused feed; its argument is Verdict::reason.
inline constexpr const char* REFUSAL_LOG_FORMAT = "Update feed refused: %s";

// MAJOR.MINOR.PATCH, compared as numbers: 1.10.0 is newer than 1.9.9.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "1.2.3": three parts of 1 to 9 decimal digits without leading zeros ("0" itself is one),
// nothing else; otherwise nothing.
std::optional<Version> parse_version(std::string_view text);
std::string version_text(const Version& version);

struct Feed {
  Version version;
  std::uint64_t sequence = 0;
  std::string published;  // UTC, "2026-12-18T03:05:56Z"
  std::string installer_url;
  std::uint64_t installer_size = 0;
  platform::Sha256Digest installer_sha256{};
  std::string notes;
  Version minimum_safe_version;
  bool operator==(const Feed&) const = default;
};

struct Reading {
  std::optional<Feed> feed;
  std::string problem;  // what is wrong, when there is no feed
};

// The feed in `bytes`: one JSON object of at most MAX_FEED_BYTES bytes holding every key of the
// format with its type and bounds, no key twice; keys it does not know are ignored.
Reading read_feed(std::string_view bytes);
// The feed as JSON text in the form release.py writes (two-space indentation, ASCII-only strings,
// the keys in the format's order, a final line end); read_feed reads it back as the same feed
// unless escaping made it longer than MAX_FEED_BYTES (notes far from ASCII).
std::string feed_json(const Feed& feed);

std::string feed_url(std::string_view api_base);
std::string signature_url(std::string_view api_base);

// What the program kept of the last feed it did not refuse.
struct SeenFeed {
  std::uint64_t sequence = 0;
  Version version;
};

struct Context {
  std::string api_base;          // config::api_base(): no trailing "/"
  Version running;               // the running program's version
  std::optional<SeenFeed> seen;  // nothing before the first feed
};

enum class Outcome {
  offer,       // a newer version: the program may offer to install it
  up_to_date,  // the feed names the running version
  refused,     // see Refusal; log REFUSAL_LOG_FORMAT with the reason
};

enum class Refusal {
  none,
  too_large,            // the feed is longer than MAX_FEED_BYTES
  bad_signature,        // no signature, or not a strict DER P-256 signature
  untrusted_signature,  // no trusted key signed these bytes (another key, or changed bytes)
  malformed,            // read_feed's problem
  replayed,             // a lower sequence than seen before, or the same one naming another version
  not_newer,            // an older version than the running one
  installer_not_https,
  installer_elsewhere,  // not the API base's host and port
};

struct Verdict {
  Outcome outcome = Outcome::refused;
  Refusal refusal = Refusal::none;
  std::string reason;        // for the WARNING line; empty unless refused
  std::optional<Feed> feed;  // the feed, unless refused
  // The running version is older than the feed's minimum_safe_version: the window says so
  // plainly. Only ever set with an offer.
  bool running_below_minimum_safe = false;
};

// The policy for a feed already read and authenticated. Order: the sequence against what was
// seen, the installer's address, then the versions.
Verdict decide(const Feed& feed, const Context& context);

// The whole check of a downloaded feed and its signature file: size, signature by one of
// `trusted_keys` over the feed's exact bytes, reading, then decide(). Nothing of the feed is
// read before its signature holds.
Verdict check_feed(std::span<const std::uint8_t> feed_bytes,
                   std::span<const std::uint8_t> signature_bytes,
                   std::span<const platform::P256Point> trusted_keys, const Context& context,
                   const platform::SignatureVerifier& verifier);

// What the caller keeps after a feed that was not refused, for the next check's Context::seen; a
// refused feed changes nothing.
SeenFeed seen_from(const Feed& feed);

enum class DownloadCheck { matches, wrong_size, wrong_sha256 };
// Whether a downloaded installer is the one the feed names: its size first, then its SHA-256.
DownloadCheck check_download(const Feed& feed, std::span<const std::uint8_t> installer,
                             const platform::SignatureVerifier& verifier);
// For a WARNING line: "its size is not the feed's" or "its SHA-256 is not the feed's"; "" for
// matches.
std::string download_problem(DownloadCheck check);

}  // namespace corvane_skyloom::update_feed
