// The engine's queue of samples waiting for the service: the newest in memory, every one also in
// the journal on disk when there is one, so that what memory cannot hold still reaches the
// service, oldest first, and survives an exit or a crash.
//
//   TelemetryQueue queue(journal);            // nullptr: in memory only
//   queue.push(flight.id, sample);
//   const auto& batch = queue.take_batch(60); // oldest first
//   ... upload answered ... queue.sent();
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
class TelemetryQueue {
 public:
  explicit TelemetryQueue(std::shared_ptr<TelemetryJournal> journal = nullptr);

  void use_journal(std::shared_ptr<TelemetryJournal> journal);
  bool has_journal() const { return journal_ != nullptr; }

  // Queues the sample, recorded while `flight_id` was the active flight.
  void push(const std::string& flight_id, const sim::Sample& sample);
  // The oldest waiting samples, at most `limit`; they stay queued until sent() is called.
  const std::vector<sim::Sample>& take_batch(std::size_t limit);
  // The last batch was answered: it leaves the queue and the journal.
  void sent();
  // Memory keeps its newest `keep` samples; the older ones stay in the journal if it holds them.
  void cut_memory(std::size_t keep);
  // Every sample goes, from memory and from the journal.
  void clear();

  // Every sample that will still be sent.
  std::size_t size() const;
  std::size_t in_memory() const { return memory_.size(); }

  // The service named the active flight (or none): samples that an earlier run kept for that
  // flight go out from now on, those recorded for another are dropped, with one INFO line.
  void flight_named(const std::optional<std::string>& flight_id);

  // Puts the journal on the disk; false when it cannot be written (or there is none).
  bool flush();
  std::optional<std::string> journal_problem() const;

 private:
  struct Queued {
    std::uint64_t seq = 0;  // the journal's number; 0 without a journal
    sim::Sample sample;
  };

  std::shared_ptr<TelemetryJournal> journal_;
  std::deque<Queued> memory_;
  std::vector<sim::Sample> batch_;
  std::uint64_t batch_first_seq_ = 0;
  std::uint64_t batch_last_seq_ = 0;
  std::size_t batch_from_memory_ = 0;
};

}  // namespace corvane_skyloom
