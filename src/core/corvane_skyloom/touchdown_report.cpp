/*
 * Reduces a stream of simulator frames to the figures of one landing and picks the single rate to
 * show. The frames are first filtered to strictly increasing times, and everything after that
 * works on pointers into the caller's span, which must stay alive during the call. The first
 * change from air to ground fixes the contact index; the sink rate looks back from it, while the
 * peak G and the bounces look forward. A figure that cannot be measured stays absent instead of
 * failing the report.
 */
#include "corvane_skyloom/touchdown_report.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane_skyloom::landing {

namespace {

std::optional<double> finite(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// The frames in order of time, without those whose time is not finite or goes back.
std::vector<const Frame*> usable(std::span<const Frame> frames) {
  std::vector<const Frame*> out;
  out.reserve(frames.size());
  for (const Frame& frame : frames) {
    if (!std::isfinite(frame.t_s)) continue;
    // Compares with the last frame kept, so repeats go too: times 1.00, 1.02, 1.02, 1.01, 1.04
    // keep 1.00, 1.02 and 1.04. The gap checks and the time windows below rely on this strict
    // order.
    if (!out.empty() && frame.t_s <= out.back()->t_s) continue;
    out.push_back(&frame);
  }
  return out;
}

// Least-squares slope of the height above the ground over the air frames in the half second
// before the contact (index `contact`), in feet a minute.
std::optional<double> sink_rate(const std::vector<const Frame*>& frames, std::size_t contact) {
  const double contact_s = frames[contact]->t_s;
  std::vector<const Frame*> window;
  for (std::size_t i = contact; i-- > 0;) {
    if (frames[i]->t_s < contact_s - SINK_WINDOW_S) break;
    window.insert(window.begin(), frames[i]);
  }
  if (window.size() < SINK_MIN_FRAMES) return std::nullopt;
  // `previous` starts at the first frame's own time, so the first gap is zero; after the loop it
  // holds the last time before the contact, whose gap to the contact is tested too.
  double previous = window.front()->t_s;
  for (const Frame* frame : window) {
    if (frame->t_s - previous > MAX_FRAME_GAP_S) return std::nullopt;
    previous = frame->t_s;
  }
  if (contact_s - previous > MAX_FRAME_GAP_S) return std::nullopt;
  double mean_t = 0, mean_h = 0;
  for (const Frame* frame : window) {
    if (!std::isfinite(frame->agl_ft)) return std::nullopt;
    mean_t += frame->t_s;
    mean_h += frame->agl_ft;
  }
  mean_t /= static_cast<double>(window.size());
  mean_h /= static_cast<double>(window.size());
  // Heights of 3, 2 and 1 ft at 0, 0.1 and 0.2 s give a covariance of -0.2 and a variance of 0.02,
  // so -10 ft/s, or -600 ft/min.
  double covariance = 0, variance = 0;
  for (const Frame* frame : window) {
    covariance += (frame->t_s - mean_t) * (frame->agl_ft - mean_h);
    variance += (frame->t_s - mean_t) * (frame->t_s - mean_t);
  }
  if (variance <= 0) return std::nullopt;
  return finite(covariance / variance * 60.0);
}

std::vector<Bounce> bounces_after(const std::vector<const Frame*>& frames, std::size_t contact) {
  std::vector<Bounce> found;
  const double ground_ft = std::isfinite(frames[contact]->agl_ft) ? frames[contact]->agl_ft : 0.0;
  std::size_t i = contact + 1;
  while (i < frames.size()) {
    if (frames[i]->on_ground) {
      ++i;
      continue;
    }
    Bounce hop;
    hop.left_ground_s = frames[i]->t_s;
    // Stays at minus infinity when no height in the hop is finite, so the hop fails the height
    // test and is dropped.
    double highest = -INFINITY;
    while (i < frames.size() && !frames[i]->on_ground) {
      if (std::isfinite(frames[i]->agl_ft)) highest = std::max(highest, frames[i]->agl_ft);
      ++i;
    }
    // Off the ground until the next frame on it; still in the air at the last frame: until then.
    double until_s = frames[i - 1]->t_s;
    if (i < frames.size()) {
      hop.touched_again_s = frames[i]->t_s;
      until_s = frames[i]->t_s;
    }
    hop.height_ft = highest - ground_ft;
    if (until_s - hop.left_ground_s >= BOUNCE_MIN_AIRBORNE_S &&
        hop.height_ft >= BOUNCE_MIN_HEIGHT_ft) {
      found.push_back(hop);
    }
  }
  return found;
}

}  // namespace

Report make_report(std::span<const Frame> all, std::optional<int> verified_rate_fpm) {
  Report report;
  report.verified_rate_fpm = verified_rate_fpm;
  const std::vector<const Frame*> frames = usable(all);
  if (frames.size() < 2) return report;
  report.outcome = Outcome::no_contact;
  // Index 0 can stand for "not found" because a contact needs a frame before it; that also makes
  // `contact - 1` valid below.
  std::size_t contact = 0;
  for (std::size_t i = 1; i < frames.size() && contact == 0; ++i) {
    if (frames[i]->on_ground && !frames[i - 1]->on_ground) contact = i;
  }
  if (contact == 0) return report;
  report.outcome = Outcome::landed;

  const Frame& touch = *frames[contact];
  const Frame& last_air = *frames[contact - 1];
  report.contact_s = touch.t_s;
  report.contact_gap_s = touch.t_s - last_air.t_s;
  report.vs_at_contact_fpm = finite(last_air.vs_fpm);
  report.sink_rate_fpm = sink_rate(frames, contact);

  for (std::size_t i = contact; i < frames.size(); ++i) {
    if (frames[i]->t_s > touch.t_s + PEAK_G_WINDOW_S) break;
    // The comparison is strict, so of equal peaks the earliest gives the time.
    if (std::isfinite(frames[i]->g_force) &&
        (!report.peak_g || frames[i]->g_force > *report.peak_g)) {
      report.peak_g = frames[i]->g_force;
      report.peak_g_s = frames[i]->t_s;
    }
  }
  report.bounces = bounces_after(frames, contact);

  report.ias_kt = finite(touch.ias_kt);
  report.gs_kt = finite(touch.gs_kt);
  report.pitch_deg = finite(touch.pitch_deg);
  report.bank_deg = finite(touch.bank_deg);
  if (std::isfinite(touch.velocity_body_x_fps) && std::isfinite(touch.velocity_body_z_fps) &&
      std::abs(touch.velocity_body_z_fps) >= SIDESLIP_MIN_SPEED_fps) {
    // The absolute longitudinal speed keeps the angle within 90 degrees either way: 10 ft/s to the
    // right at 100 ft/s gives about 5.7 degrees.
    report.sideslip_deg =
        std::atan2(touch.velocity_body_x_fps, std::abs(touch.velocity_body_z_fps)) * 180.0 /
        std::numbers::pi;
  }
  report.headwind_kt = finite(touch.wind_along_kt);
  if (std::isfinite(touch.wind_across_kt)) {
    report.crosswind_kt = std::abs(touch.wind_across_kt);
    if (*report.crosswind_kt >= CALM_CROSSWIND_kt) {
      report.crosswind_from = touch.wind_across_kt > 0 ? Side::right : Side::left;
    }
  }
  return report;
}

std::optional<int> headline_rate_fpm(const Report& report) {
  if (report.verified_rate_fpm) return report.verified_rate_fpm;
  // The simulator's own vertical speed one frame before the contact is the rate at the contact;
  // the height's slope over half a second lags on a flare that is still easing the sink.
  const std::optional<double>& measured =
      report.vs_at_contact_fpm ? report.vs_at_contact_fpm : report.sink_rate_fpm;
  if (!measured) return std::nullopt;
  const double rounded = std::round(*measured);
  // Bounds the value before the cast, since converting a double outside int's range is undefined.
  if (std::abs(rounded) > 1e6) return std::nullopt;
  return static_cast<int>(rounded);
}

}  // namespace corvane_skyloom::landing
