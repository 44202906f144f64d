// What an answered upload means, as a table of answers and batches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/upload_verdict.h"

namespace {

using corvane_skyloom::TelemetryAnswer;
using corvane_skyloom::TelemetryStatus;
using corvane_skyloom::sim::Sample;
using corvane_skyloom::upload_verdict::judge;
using corvane_skyloom::upload_verdict::Outcome;
using corvane_skyloom::upload_verdict::Verdict;

// Fixes the HTTP status at 200 so that rows differ only in status, status text and error. The
// completion flag and landing rate keep their defaults unless completed() sets them.
TelemetryAnswer answer(TelemetryStatus status, std::string status_text, std::string error = "") {
  TelemetryAnswer a;
  a.http_status = 200;
  a.status = status;
  a.status_text = std::move(status_text);
  a.error = std::move(error);
  return a;
}

// A completed flight still has the status accepted; only flight_completed sets it apart from the
// plain "accepted" row, so judge has to look at the flag as well as the status.
TelemetryAnswer completed(std::optional<double> rate) {
  TelemetryAnswer a = answer(TelemetryStatus::accepted, "accepted");
  a.flight_completed = true;
  a.landing_rate_fpm = rate;
  return a;
}

// A nullopt trace means the sample carries none, which is how the roll-out in kLanding differs
// from the touchdown before it.
Sample reading(bool on_ground, std::optional<std::vector<int>> trace) {
  Sample s;
  s.on_ground = on_ground;
  s.vs_airborne = std::move(trace);
  return s;
}

// A landing: airborne with the trace so far, the touchdown with the whole trace, the roll-out.
const std::vector<Sample> kLanding = {reading(false, std::vector<int>{-240}),
                                      reading(true, std::vector<int>{-240, -210}),
                                      reading(true, std::nullopt)};

// The expected trace {-240, -210} comes from the on-ground sample of kLanding, not from the
// shorter airborne one before it. The batch without a touchdown trace holds {-300} only on an
// airborne sample, so no trace is expected there.
TEST(UploadVerdict, EachAnswerAndWhatItMeans) {
  // The bytes E2 80 94 are an em dash in UTF-8. The space after \x94 matters: a hex escape runs on
  // through any hex digits that follow it.
  const std::string verified = "Flight complete \xE2\x80\x94 landing verified";
  const std::string unverified = "Flight complete \xE2\x80\x94 landing could not be verified";
  struct Row {
    const char* name;
    TelemetryAnswer answer;
    std::vector<Sample> batch;
    // Filled in the order outcome, message, rate, trace. A message of nullopt is not the same as
    // "": the mismatch row gives no message at all, the accepted row an empty one. An infinite
    // rate becomes nullopt with the unverified text, yet the trace stays.
    Verdict expected;
  };
  const std::vector<Row> rows = {
      {"accepted",
       answer(TelemetryStatus::accepted, "accepted"),
       kLanding,
       {Outcome::streaming, "", std::nullopt, std::nullopt}},
      {"completed with a rate",
       completed(-142.0),
       kLanding,
       {Outcome::completed, verified, -142.0, std::vector<int>{-240, -210}}},
      {"completed without a rate",
       completed(std::nullopt),
       kLanding,
       {Outcome::completed, unverified, std::nullopt, std::vector<int>{-240, -210}}},
      {"completed with a rate that is not finite",
       completed(std::numeric_limits<double>::infinity()),
       kLanding,
       {Outcome::completed, unverified, std::nullopt, std::vector<int>{-240, -210}}},
      {"completed by a batch without a touchdown trace",
       completed(-90.0),
       {reading(true, std::nullopt), reading(false, std::vector<int>{-300})},
       {Outcome::completed, verified, -90.0, std::nullopt}},
      {"no active flight",
       answer(TelemetryStatus::no_active_flight, "no_active_flight"),
       kLanding,
       {Outcome::no_active_flight, "No active Corvane flight", std::nullopt, std::nullopt}},
      {"flight mismatch keeps the message",
       answer(TelemetryStatus::flight_mismatch, "flight_mismatch"),
       kLanding,
       {Outcome::flight_changed, std::nullopt, std::nullopt, std::nullopt}},
      {"another status with an error shows the error",
       answer(TelemetryStatus::other, "queued", "bad sample"),
       kLanding,
       {Outcome::other, "bad sample", std::nullopt, std::nullopt}},
      {"another status alone shows the status",
       answer(TelemetryStatus::other, "queued"),
       kLanding,
       {Outcome::other, "queued", std::nullopt, std::nullopt}},
      {"no status at all",
       answer(TelemetryStatus::other, ""),
       kLanding,
       {Outcome::other, "", std::nullopt, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Whole verdicts are compared, so a rate or trace that turns up where none is expected fails
    // the row too.
    EXPECT_EQ(judge(row.answer, row.batch), row.expected);
  }
}

}  // namespace
