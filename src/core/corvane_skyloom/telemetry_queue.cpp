/*
 * Feeds uploads one flight's samples at a time, in recording order, from a journal and a memory
 * queue that share sequence numbers. A confirmed push puts a sample in both; take_batch reads the
 * journal below memory's first number and then memory itself, and sent() removes that batch from
 * both. The batch_ counters carry the range from one call to the other, so nothing may shorten
 * memory between the two. flight_named releases or drops what waits from the last run.
 */
#include "corvane_skyloom/telemetry_queue.h"

#include "corvane_skyloom/logging_setup.h"

namespace corvane_skyloom {

TelemetryQueue::TelemetryQueue(std::shared_ptr<TelemetryJournal> journal)
    : journal_(std::move(journal)) {}

void TelemetryQueue::use_journal(std::shared_ptr<TelemetryJournal> journal) {
  journal_ = std::move(journal);
}

std::optional<TelemetryQueue::Recording> TelemetryQueue::recording_for(
    const std::optional<std::string>& active_flight_id) {
  if (active_flight_id) return Recording{*active_flight_id, true};
  // Samples of the last run still wait for their flight only until the service names one.
  if (journal_) {
    if (auto last_flight = journal_->awaiting_flight()) return Recording{*last_flight, false};
  }
  return std::nullopt;
}

void TelemetryQueue::push(const Recording& flight, const sim::Sample& sample) {
  if (!flight.confirmed) {
    // Memory holds only what may be sent; these wait in the journal with the last run's.
    if (journal_) journal_->append_awaiting(flight.flight_id, sample);
    return;
  }
  keep_only(flight.flight_id);
  const std::uint64_t seq = journal_ ? journal_->append(flight.flight_id, sample) : 0;
  memory_.push_back({seq, flight.flight_id, sample});
  queued_flight_ = flight.flight_id;
}

void TelemetryQueue::keep_only(const std::string& flight_id) {
  if (!queued_flight_ || *queued_flight_ == flight_id) return;
  const std::size_t dropped = size();
  memory_.clear();
  if (journal_) journal_->drop_given_out();
  // A batch taken earlier must go too: a later sent() would otherwise erase batch_from_memory_
  // entries from a deque that no longer has them.
  batch_.clear();
  batch_from_memory_ = 0;
  batch_first_seq_ = 0;
  batch_last_seq_ = 0;
  if (dropped > 0) {
    get_logger().info(
        "Dropped %s queued telemetry samples of flight %s: Corvane now names another flight",
        dropped, *queued_flight_);
  }
  queued_flight_.reset();
}

const std::vector<sim::Sample>& TelemetryQueue::take_batch(const std::string& flight_id,
                                                           std::size_t limit) {
  keep_only(flight_id);
  batch_.clear();
  batch_first_seq_ = 0;
  batch_last_seq_ = 0;
  batch_from_memory_ = 0;
  if (journal_) {
    // Only what memory no longer holds comes from the journal.
    const std::uint64_t before = memory_.empty() ? 0 : memory_.front().seq;
    // With 8, 9 and 10 in memory, `before` is 8. If the journal gives 5, 6 and 7 and the limit is
    // 5, memory adds 8 and 9: the range is then 5 to 9 and batch_from_memory_ is 2.
    for (auto& entry : journal_->oldest(before, limit)) {
      if (entry.flight_id != flight_id) return batch_;  // never another flight's sample
      // Journal numbers start at 1, so 0 can mean that no number has been noted yet.
      if (batch_first_seq_ == 0) batch_first_seq_ = entry.seq;
      batch_last_seq_ = entry.seq;
      batch_.push_back(std::move(entry.sample));
    }
  }
  for (const Queued& queued : memory_) {
    if (batch_.size() >= limit || queued.flight_id != flight_id) break;
    if (batch_first_seq_ == 0) batch_first_seq_ = queued.seq;
    batch_last_seq_ = queued.seq;
    batch_.push_back(queued.sample);
    ++batch_from_memory_;
  }
  return batch_;
}

void TelemetryQueue::sent() {
  upload_unanswered_ = false;
  memory_.erase(memory_.begin(), memory_.begin() + static_cast<std::ptrdiff_t>(batch_from_memory_));
  if (journal_ && batch_first_seq_ != 0) journal_->settle(batch_first_seq_, batch_last_seq_);
  batch_.clear();
  batch_from_memory_ = 0;
  batch_first_seq_ = 0;
  batch_last_seq_ = 0;
}

void TelemetryQueue::rate_limited(double until) {
  upload_unanswered_ = true;
  backoff_until_ = until;
}

void TelemetryQueue::unreachable(std::size_t keep) {
  upload_unanswered_ = true;
  cut_memory(keep);
}

void TelemetryQueue::cut_memory(std::size_t keep) {
  // Letting 8 go from 8, 9 and 10 makes 9 the front, so take_batch and size() then look for 8 in
  // the journal. Without a journal the sample is gone.
  while (memory_.size() > keep)
    memory_.pop_front();
}

void TelemetryQueue::forget_backoff() {
  backoff_until_ = 0.0;
  upload_unanswered_ = false;
}

void TelemetryQueue::clear() {
  memory_.clear();
  batch_.clear();
  batch_from_memory_ = 0;
  batch_first_seq_ = 0;
  batch_last_seq_ = 0;
  queued_flight_.reset();
  if (journal_) journal_->clear();
}

std::size_t TelemetryQueue::size() const {
  if (!journal_) return memory_.size();
  return memory_.size() + journal_->count_before(memory_.empty() ? 0 : memory_.front().seq);
}

void TelemetryQueue::flight_named(const std::optional<std::string>& flight_id) {
  // Runs before confirm_flight: drop_given_out spares waiting samples, but once confirmed they
  // count as given out, and a change of flight would drop them too.
  if (flight_id) keep_only(*flight_id);
  if (!journal_ || journal_->awaiting() == 0) return;
  const TelemetryJournal::Confirmed confirmed = journal_->confirm_flight(flight_id);
  if (confirmed.dropped > 0 && flight_id) {
    get_logger().info(
        "Dropped %s telemetry samples kept from the last run: recorded for another flight",
        confirmed.dropped);
  } else if (confirmed.dropped > 0) {
    get_logger().info(
        "Dropped %s telemetry samples kept from the last run: Corvane reports no active flight",
        confirmed.dropped);
  }
  if (confirmed.kept > 0) {
    // These samples did not go through push in this run's queue, so their flight is noted here;
    // otherwise keep_only would return early and leave them queued when another flight is named.
    queued_flight_ = flight_id;
    get_logger().info("Sending %s telemetry samples kept from the last run for flight %s",
                      confirmed.kept, *flight_id);
  }
}

bool TelemetryQueue::flush() {
  return journal_ && journal_->flush();
}

std::optional<std::string> TelemetryQueue::journal_problem() const {
  return journal_ ? journal_->problem() : std::nullopt;
}

}  // namespace corvane_skyloom
