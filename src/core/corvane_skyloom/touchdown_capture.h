// The descent trace a sample carries and the touchdown's frames: pure, fed by the engine's tick.
//
// Above FRAMES_BELOW_ft the trace grows from the high-rate reads of each tick. Below it (airborne,
// by the height above the ground) the engine asks the simulator for every frame, and the trace
// grows from the frames instead: without a gap, whatever the tick spends on the network, up to
// the last airborne frame before the first contact, where it closes. The frames go on until
// FRAMES_AFTER_CONTACT_S after the last contact (each bounce starts that time again) or until the
// aircraft climbs above FRAMES_END_ABOVE_ft (a go-around); then the landing's frames are handed
// out for its report.
//
//   TouchdownCapture capture;
//   capture.add_frames(source.take_frames());
//   if (capture.frames_done()) { source.stop_frames(); report(capture.finish_frames()); }
//   if (capture.wants_frames(sample) && source.start_frames()) capture.frames_started();
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "corvane_skyloom/landing_frame.h"
#include "corvane_skyloom/sim.h"

namespace corvane_skyloom {

class TouchdownCapture {
 public:
  // High enough that the landing report's charts hold the last 15 s before the contact of a
  // final flown at up to about 1,000 fpm (the tick that sees the aircraft below it may come a
  // second or two late).
  static constexpr double FRAMES_BELOW_ft = 250.0;
  static constexpr double FRAMES_END_ABOVE_ft = 400.0;
  static constexpr double FRAMES_AFTER_CONTACT_S = 3.0;
  // The newest values the trace keeps.
  static constexpr std::size_t TRACE_LENGTH = sim::MAX_TRACE_VALUES;
  // Frames kept for one landing's report: a minute at 60 frames a second.
  static constexpr std::size_t MAX_LANDING_FRAMES = 3600;

  // --- the trace
  // A value of the tick's high-rate reads; ignored once the trace closed at a contact.
  void add_reading(int vs_fpm);
  // Keeps the newest TRACE_LENGTH values.
  void cut_trace();
  // Starts the trace afresh (after a touchdown sample carried it, above the capture ceiling, a
  // jump or a new device).
  void clear_trace();
  const std::vector<int>& trace() const { return trace_; }
  // How long the trace's values span, first to last, when the simulator's frames timed every one
  // of them; nothing when any came from the high-rate reads (or fewer than two values).
  std::optional<double> trace_span_s() const;
  // A frame on the ground followed airborne frames: the trace ends there until it is cleared.
  bool trace_closed() const { return trace_closed_; }

  // --- the frames
  // Whether the tick should ask for frames: airborne below FRAMES_BELOW_ft above the ground,
  // and not asked for yet.
  bool wants_frames(const sim::Sample& sample) const;
  void frames_started();
  bool streaming() const { return streaming_; }
  // Frames that arrived, oldest first: the trace and the landing's frames grow from them.
  void add_frames(std::span<const landing::Frame> frames);
  // The frames have told enough: FRAMES_AFTER_CONTACT_S after the last contact with the aircraft
  // on the ground, or a climb above FRAMES_END_ABOVE_ft.
  bool frames_done() const;
  // No more frames (done, or the simulator detached). The landing's frames when they hold a
  // contact; nothing for a go-around or a stream that never touched the ground.
  std::optional<std::vector<landing::Frame>> finish_frames();

 private:
  std::vector<int> trace_;
  std::vector<double> trace_times_;  // each value's frame time; NaN for a read
  bool trace_closed_ = false;
  bool streaming_ = false;
  std::deque<landing::Frame> landing_;  // the oldest go first in a long hover
  std::optional<double> last_contact_s_;
  std::optional<landing::Frame> last_frame_;
  // Frames are asked for while airborne, so the stream starts in the air.
  bool airborne_before_ = true;
};

}  // namespace corvane_skyloom
