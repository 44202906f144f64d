// The update feed's reader and the signature's DER reading, on any bytes. A feed that reads is
// written back and reads as the same feed, and the policy's verdict on it keeps its promises; a
// signature that reads is the one DER spelling of its r and s, and every r and s that DER can
// carry come back unchanged.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_skyloom/platform/signature.h"
#include "corvane_skyloom/update_feed.h"
#include "fuzz_support.h"

namespace {

using namespace corvane_skyloom;

void check_feed_reading(std::string_view text) {
  const auto reading = update_feed::read_feed(text);
  skyloom_fuzz::require(reading.feed.has_value() != !reading.problem.empty(),
                        "a reading has both a feed and a problem, or neither", reading.problem);
  if (!reading.feed) return;
  const update_feed::Feed& feed = *reading.feed;
  skyloom_fuzz::require(feed.minimum_safe_version <= feed.version,
                        "a feed's minimum safe version is newer than its version");

  const std::string written = update_feed::feed_json(feed);
  // Escaping may lengthen the notes past the limit; such a feed is not written back.
  if (written.size() <= update_feed::MAX_FEED_BYTES) {
    const auto again = update_feed::read_feed(written);
    skyloom_fuzz::require(again.feed.has_value(), "a written feed does not read", again.problem);
    skyloom_fuzz::require(*again.feed == feed, "a written feed reads as another feed", written);
    skyloom_fuzz::require(update_feed::feed_json(*again.feed) == written,
                          "writing a feed twice gives two texts", written);
  }

  const update_feed::Context context{"https://updates.corvane.test", update_feed::Version{1, 2, 0},
                                     update_feed::SeenFeed{7, update_feed::Version{1, 1, 0}}};
  const auto verdict = update_feed::decide(feed, context);
  const bool refused = verdict.outcome == update_feed::Outcome::refused;
  skyloom_fuzz::require(refused == !verdict.reason.empty(), "a reason without a refusal, or not");
  skyloom_fuzz::require(refused != verdict.feed.has_value(), "a refused feed is handed on");
  skyloom_fuzz::require(
      verdict.outcome != update_feed::Outcome::offer || feed.version > context.running,
      "an offer of a version that is not newer");
  skyloom_fuzz::require(
      !verdict.running_below_minimum_safe || verdict.outcome == update_feed::Outcome::offer,
      "below the minimum safe version without an offer");
  skyloom_fuzz::require(refused || feed.sequence >= context.seen->sequence,
                        "a lower sequence than seen was not refused");
}

// Whatever is read is the one DER spelling of what was read.
void check_canonical(std::span<const std::uint8_t> der) {
  if (const auto raw = platform::ecdsa_der_to_raw(der)) {
    const auto again = platform::ecdsa_raw_to_der(*raw);
    skyloom_fuzz::require(std::equal(again.begin(), again.end(), der.begin(), der.end()),
                          "a signature read from a DER spelling that is not the canonical one");
  }
}

// SEQUENCE { INTEGER, INTEGER } with lengths that fit their contents, whose sizes (0 to 34
// bytes) and bytes come from `bytes`: the fuzzer then varies what matters (leading zeros, sign
// bits, sizes around 32) instead of having to keep three lengths in step.
std::vector<std::uint8_t> well_framed_der(std::span<const std::uint8_t> bytes) {
  const std::size_t r_size = bytes[0] % 35, s_size = bytes[1] % 35;
  bytes = bytes.subspan(2);
  std::vector<std::uint8_t> der = {0x30, static_cast<std::uint8_t>(4 + r_size + s_size)};
  for (const std::size_t size : {r_size, s_size}) {
    der.push_back(0x02);
    der.push_back(static_cast<std::uint8_t>(size));
    for (std::size_t i = 0; i < size; ++i) {
      der.push_back(bytes.empty() ? 0x00 : bytes[0]);
      if (!bytes.empty()) bytes = bytes.subspan(1);
    }
  }
  return der;
}

void check_der(std::span<const std::uint8_t> bytes) {
  check_canonical(bytes);
  if (bytes.size() >= 2) check_canonical(well_framed_der(bytes));
  if (bytes.size() >= sizeof(platform::P256Signature)) {
    platform::P256Signature raw{};
    std::copy_n(bytes.begin(), raw.size(), raw.begin());
    const auto der = platform::ecdsa_raw_to_der(raw);
    skyloom_fuzz::require(der.size() <= platform::MAX_DER_SIGNATURE_BYTES,
                          "a DER signature longer than the longest");
    const auto back = platform::ecdsa_der_to_raw(der);
    skyloom_fuzz::require(!back || *back == raw, "r and s do not come back from DER");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  check_feed_reading(std::string_view(reinterpret_cast<const char*>(bytes), size));
  check_der(std::span(bytes, size));
  return 0;
}
