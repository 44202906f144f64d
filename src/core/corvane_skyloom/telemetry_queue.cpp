#include "corvane_skyloom/telemetry_queue.h"

#include "corvane_skyloom/logging_setup.h"

namespace corvane_skyloom {

TelemetryQueue::TelemetryQueue(std::shared_ptr<TelemetryJournal> journal)
    : journal_(std::move(journal)) {}

void TelemetryQueue::use_journal(std::shared_ptr<TelemetryJournal> journal) {
  journal_ = std::move(journal);
}

void TelemetryQueue::push(const std::string& flight_id, const sim::Sample& sample) {
  const std::uint64_t seq = journal_ ? journal_->append(flight_id, sample) : 0;
  memory_.push_back({seq, sample});
}

const std::vector<sim::Sample>& TelemetryQueue::take_batch(std::size_t limit) {
  batch_.clear();
  batch_first_seq_ = 0;
  batch_last_seq_ = 0;
  batch_from_memory_ = 0;
  if (journal_) {
    // Only what memory no longer holds comes from the journal.
    const std::uint64_t before = memory_.empty() ? 0 : memory_.front().seq;
    for (auto& entry : journal_->oldest(before, limit)) {
      if (batch_first_seq_ == 0) batch_first_seq_ = entry.seq;
      batch_last_seq_ = entry.seq;
      batch_.push_back(std::move(entry.sample));
    }
  }
  for (const Queued& queued : memory_) {
    if (batch_.size() >= limit) break;
    if (batch_first_seq_ == 0) batch_first_seq_ = queued.seq;
    batch_last_seq_ = queued.seq;
    batch_.push_back(queued.sample);
    ++batch_from_memory_;
  }
  return batch_;
}

void TelemetryQueue::sent() {
  memory_.erase(memory_.begin(), memory_.begin() + static_cast<std::ptrdiff_t>(batch_from_memory_));
  if (journal_ && batch_first_seq_ != 0) journal_->settle(batch_first_seq_, batch_last_seq_);
  batch_.clear();
  batch_from_memory_ = 0;
  batch_first_seq_ = 0;
  batch_last_seq_ = 0;
}

void TelemetryQueue::cut_memory(std::size_t keep) {
  while (memory_.size() > keep)
    memory_.pop_front();
}

void TelemetryQueue::clear() {
  memory_.clear();
  batch_.clear();
  batch_from_memory_ = 0;
  if (journal_) journal_->clear();
}

std::size_t TelemetryQueue::size() const {
  if (!journal_) return memory_.size();
  return memory_.size() + journal_->count_before(memory_.empty() ? 0 : memory_.front().seq);
}

void TelemetryQueue::flight_named(const std::optional<std::string>& flight_id) {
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
