// What an answered upload means for the flight it went to, decided from the answer and the batch
// alone; the engine only carries it out (the state, the log, the queue, the schedules).
//
//   const upload_verdict::Verdict verdict = upload_verdict::judge(answer, batch);
//   if (verdict.outcome == upload_verdict::Outcome::completed) show(verdict.landing_rate_fpm);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/sim.h"

namespace corvane_skyloom::upload_verdict {

enum class Outcome {
  streaming,         // "accepted": the flight goes on
  completed,         // "accepted" with "flight_completed": the flight is over
  no_active_flight,  // the service has no active flight: uploads wait until one is named
  flight_changed,    // "flight_mismatch": the active flight is looked up again at once
  other,             // another or no status: its text is shown
};

struct Verdict {
  Outcome outcome = Outcome::other;
  // The status line's new text; absent when it stays.
  std::optional<std::string> message;
  // A completed flight's landing rate, only when it is a finite number (a verified landing).
  std::optional<double> landing_rate_fpm;
  // A completed flight's descent trace: that of the first sample on the ground in the batch.
  std::optional<std::vector<int>> touchdown_trace;

  bool operator==(const Verdict&) const = default;
};

Verdict judge(const TelemetryAnswer& answer, const std::vector<sim::Sample>& batch);

// The trace is gathered only while airborne and emptied by the first sample on the ground, so the
// first sample of a batch that is on the ground and carries one is the touchdown.
std::optional<std::vector<int>> touchdown_trace_of(const std::vector<sim::Sample>& batch);

}  // namespace corvane_skyloom::upload_verdict
