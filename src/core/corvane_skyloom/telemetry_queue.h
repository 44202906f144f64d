// The engine's upload queue: samples waiting for the service, each for the flight it was recorded
// for, with the back-off rule of the uploads. The newest are in memory, every one also in the
// journal on disk when there is one, so that what memory cannot hold still reaches the service,
// oldest first, and survives an exit or a crash.
//
//   TelemetryQueue queue(journal);                 // nullptr: in memory only
//   queue.flight_named(reported_id);               // every answered heartbeat or poll
//   if (auto flight = queue.recording_for(active_id)) queue.push(*flight, sample);
//   if (!queue.holding_back(now)) {
//     const auto& batch = queue.take_batch(active_id, 60);  // oldest first, that flight only
//     ... upload answered ... queue.sent();
//   }
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_skyloom/sim.h"
#include "corvane_skyloom/telemetry_journal.h"

namespace corvane_skyloom {

// Upload order: strictly the order of recording. Samples that memory had to let go after a
// failure wait in the journal and go before the newer ones still in memory, so the service sees
// every sample in the order it would have without the outage, and a touchdown further on never
// completes the flight before the samples recorded ahead of it have arrived.
//
// A sample goes only to the flight it was recorded for. The queue holds the samples of one flight
// at a time (besides those of an earlier run that wait for their flight): they stay while the
// service names no flight or that flight again, and are dropped, with one INFO line, when it names
// another. So a backlog left by an outage, a rate limit or a "no_active_flight" answer never
// reaches the next flight, and its touchdown never completes that flight.
class TelemetryQueue {
 public:
  // The flight a reading is recorded for; unconfirmed while the service has not named it yet.
  struct Recording {
    std::string flight_id;
    bool confirmed = true;
    bool operator==(const Recording&) const = default;
  };

  explicit TelemetryQueue(std::shared_ptr<TelemetryJournal> journal = nullptr);

  void use_journal(std::shared_ptr<TelemetryJournal> journal);
  bool has_journal() const { return journal_ != nullptr; }

  // The flight a reading is queued for: the service's active flight (`active_flight_id`, absent
  // when there is none or it is completed). Before the service named any flight in this run, that
  // is while it could not be reached since the start, the flight the last run was recording for
  // (as its journal says), unconfirmed. Otherwise none: the reading is not queued.
  std::optional<Recording> recording_for(const std::optional<std::string>& active_flight_id);
  // Queues the sample for the flight it was recorded for.
  void push(const Recording& flight, const sim::Sample& sample);
  // The oldest waiting samples of `flight_id`, at most `limit`; they stay queued until sent() is
  // called. Samples of another flight still queued are dropped first.
  const std::vector<sim::Sample>& take_batch(const std::string& flight_id, std::size_t limit);
  // The last batch was answered: it leaves the queue and the journal; the service is reachable.
  void sent();
  // Every sample goes, from memory and from the journal. The back-off stays.
  void clear();

  // The service named the active flight (or none). Samples an earlier run kept, or that this run
  // recorded unconfirmed, go out from now on when they were recorded for that flight, and are
  // dropped otherwise (also when no flight is named). Samples this run recorded for a flight the
  // service confirmed are dropped only when it names another flight. One INFO line for each.
  void flight_named(const std::optional<std::string>& flight_id);

  // The back-off rule. A rate limit holds every upload back until `until`; while it holds, and
  // after a network failure, memory keeps only its newest `keep` samples (the older ones stay in
  // the journal if it holds them), and queued samples are at risk until an upload is answered.
  bool holding_back(double now) const { return now < backoff_until_; }
  void rate_limited(double until);
  void unreachable(std::size_t keep);
  void cut_memory(std::size_t keep);
  bool at_risk() const { return upload_unanswered_; }
  // A new device: no back-off and nothing at risk.
  void forget_backoff();

  // Every sample that will still be sent.
  std::size_t size() const;
  std::size_t in_memory() const { return memory_.size(); }

  // Puts the journal on the disk; false when it cannot be written (or there is none).
  bool flush();
  std::optional<std::string> journal_problem() const;

 private:
  struct Queued {
    std::uint64_t seq = 0;  // the journal's number; 0 without a journal
    std::string flight_id;
    sim::Sample sample;
  };

  // Drops every sample this run queued when it was recorded for another flight than `flight_id`.
  void keep_only(const std::string& flight_id);

  std::shared_ptr<TelemetryJournal> journal_;
  std::deque<Queued> memory_;
  // The flight every sample given out (memory, and the journal's that do not wait) belongs to.
  std::optional<std::string> queued_flight_;
  std::vector<sim::Sample> batch_;
  std::uint64_t batch_first_seq_ = 0;
  std::uint64_t batch_last_seq_ = 0;
  std::size_t batch_from_memory_ = 0;
  double backoff_until_ = 0.0;
  // The last upload got no answer (network failure or rate limit).
  bool upload_unanswered_ = false;
};

}  // namespace corvane_skyloom
