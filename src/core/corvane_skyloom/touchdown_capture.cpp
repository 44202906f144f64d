/*
 * Builds the descent trace from tick readings and, while streaming, from simulator frames, which
 * also fill the buffer for the landing report. frames_started must come before add_frames, which
 * ignores its input until then; frames_done tells when finish_frames may hand the buffer out.
 * trace_ and trace_times_ are parallel, so each change touches both.
 */
#include "corvane_skyloom/touchdown_capture.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

namespace corvane_skyloom {

void TouchdownCapture::add_reading(int vs_fpm) {
  if (trace_closed_) return;
  trace_.push_back(vs_fpm);
  // NaN marks a value without a frame time; while one is in the trace, trace_span_s gives nothing.
  trace_times_.push_back(std::numeric_limits<double>::quiet_NaN());
}

void TouchdownCapture::cut_trace() {
  if (trace_.size() > TRACE_LENGTH) {
    const auto extra = static_cast<std::ptrdiff_t>(trace_.size() - TRACE_LENGTH);
    trace_.erase(trace_.begin(), trace_.begin() + extra);
    trace_times_.erase(trace_times_.begin(), trace_times_.begin() + extra);
  }
}

void TouchdownCapture::clear_trace() {
  trace_.clear();
  trace_times_.clear();
  trace_closed_ = false;
}

std::optional<double> TouchdownCapture::trace_span_s() const {
  if (trace_times_.size() < 2) return std::nullopt;
  for (const double t : trace_times_) {
    if (!std::isfinite(t)) return std::nullopt;
  }
  return trace_times_.back() - trace_times_.front();
}

bool TouchdownCapture::wants_frames(const sim::Sample& sample) const {
  const bool airborne = sample.on_ground.has_value() && !*sample.on_ground;
  return !streaming_ && airborne && sample.height_above_ground_ft &&
         *sample.height_above_ground_ft < FRAMES_BELOW_ft;
}

void TouchdownCapture::frames_started() {
  streaming_ = true;
  landing_.clear();
  last_contact_s_.reset();
  last_frame_.reset();
  // The first frame may already be on the ground; it then counts as a contact.
  airborne_before_ = true;
}

void TouchdownCapture::add_frames(std::span<const landing::Frame> frames) {
  if (!streaming_) return;
  for (const landing::Frame& frame : frames) {
    const bool was_airborne = std::exchange(airborne_before_, !frame.on_ground);
    if (!frame.on_ground) {
      if (!trace_closed_) {
        trace_.push_back(static_cast<int>(std::lround(frame.vs_fpm)));
        trace_times_.push_back(frame.t_s);
      }
    } else if (was_airborne) {
      last_contact_s_ = frame.t_s;  // a contact, the first or a bounce's
      trace_closed_ = true;
    }
    if (landing_.size() >= MAX_LANDING_FRAMES) landing_.pop_front();
    landing_.push_back(frame);
    last_frame_ = frame;
  }
  cut_trace();
}

bool TouchdownCapture::frames_done() const {
  if (!streaming_ || !last_frame_) return false;
  if (!last_frame_->on_ground) return last_frame_->agl_ft > FRAMES_END_ABOVE_ft;
  // With contacts at 100.0 s and, after a bounce, 101.5 s, the stream is done at the first ground
  // frame from 104.5 s on.
  return last_contact_s_ && last_frame_->t_s - *last_contact_s_ >= FRAMES_AFTER_CONTACT_S;
}

std::optional<std::vector<landing::Frame>> TouchdownCapture::finish_frames() {
  streaming_ = false;
  last_frame_.reset();
  std::optional<std::vector<landing::Frame>> landing;
  // Copied out before the buffer and the contact time are cleared below.
  if (last_contact_s_) landing.emplace(landing_.begin(), landing_.end());
  landing_.clear();
  last_contact_s_.reset();
  return landing;
}

}  // namespace corvane_skyloom
