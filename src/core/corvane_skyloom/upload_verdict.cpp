/*
 * Maps an answer's status to a Verdict through one switch. Only a completed flight goes further:
 * its landing rate is kept if it passes landing_verified(), and touchdown_trace_of() searches the
 * uploaded batch. No state is held between calls.
 */
#include "corvane_skyloom/upload_verdict.h"

#include "corvane_skyloom/engine.h"

namespace corvane_skyloom::upload_verdict {

std::optional<std::vector<int>> touchdown_trace_of(const std::vector<sim::Sample>& batch) {
  for (const auto& sample : batch) {
    // A missing on_ground counts as airborne, and a sample on the ground without a trace is passed
    // over.
    if (sample.on_ground.value_or(false) && sample.vs_airborne) return sample.vs_airborne;
  }
  return std::nullopt;
}

Verdict judge(const TelemetryAnswer& answer, const std::vector<sim::Sample>& batch) {
  Verdict verdict;
  switch (answer.status) {
    case TelemetryStatus::no_active_flight:
      verdict.outcome = Outcome::no_active_flight;
      verdict.message = "No active Corvane flight";
      return verdict;
    case TelemetryStatus::flight_mismatch:
      verdict.outcome = Outcome::flight_changed;
      return verdict;
    case TelemetryStatus::accepted:
      if (!answer.flight_completed) {
        verdict.outcome = Outcome::streaming;
        // An empty text clears the status line, where an absent one, as for a changed flight,
        // leaves it.
        verdict.message = "";
        return verdict;
      }
      verdict.outcome = Outcome::completed;
      // A completion without a usable rate is reported as such, never as a verified landing.
      if (landing_verified(answer.landing_rate_fpm)) {
        verdict.landing_rate_fpm = answer.landing_rate_fpm;
      }
      verdict.message = verdict.landing_rate_fpm
                            ? "Flight complete \xE2\x80\x94 landing verified"
                            : "Flight complete \xE2\x80\x94 landing could not be verified";
      verdict.touchdown_trace = touchdown_trace_of(batch);
      return verdict;
    case TelemetryStatus::other:
      verdict.outcome = Outcome::other;
      verdict.message = !answer.error.empty() ? answer.error : answer.status_text;
      return verdict;
  }
  return verdict;
}

}  // namespace corvane_skyloom::upload_verdict
