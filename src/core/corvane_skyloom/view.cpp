/*
 * Builds display values from plain inputs, keeping no state between calls. status_view() is the
 * main path: it starts from a StatusView whose defaults describe an empty window, then overwrites
 * what the Snapshot provides with the help of aircraft_text(), telemetry_text(), counter_text()
 * and completion_text(). The pairing functions work the same way on PairingView, so a field they
 * do not set keeps its default. Colours stay Ink values until paint() resolves them.
 */
#include "corvane_skyloom/view.h"

#include <cmath>
#include <cstdio>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/landing_view.h"
#include "corvane_skyloom/logging_setup.h"

namespace corvane_skyloom::view {

namespace {

constexpr std::size_t HOSTNAME_MAX_CHARS = 60;
constexpr std::string_view FALLBACK_DEVICE_NAME = "Windows PC";

// In UTF-8 the bytes after a character's first have the form 10xxxxxx. For "é" (C3 A9), A9 & C0 is
// 80, a continuation, while C3 & C0 is C0, a first byte.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A coordinate as shown: no reading, or one that is not a finite number, shows as 0.
double coordinate(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? *value : 0.0;
}

// The width is a minimum: 250 in width 6 gets three leading spaces, while a longer value is
// written in full and shifts what follows.
std::string right_aligned(std::int64_t value, int width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%*lld", width, static_cast<long long>(value));
  return buffer;
}

std::string four_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", value);
  return buffer;
}

}  // namespace

Ink dot_ink(Tone tone) {
  switch (tone) {
    case Tone::Amber:
      return Ink::DotAmber;
    case Tone::Blue:
      return Ink::DotBlue;
    case Tone::Green:
      return Ink::DotGreen;
    case Tone::Red:
      return Ink::DotRed;
  }
  // A tone not listed above takes amber, which is also StatusView's default dot.
  return Ink::DotAmber;
}

std::variant<Rgb, SystemColor> paint(Ink ink, Surface surface, bool high_contrast) {
  if (!high_contrast) return palette_color(ink);
  const bool button = surface == Surface::Button;
  switch (ink) {
    case Ink::Background:
    case Ink::Panel:
    case Ink::EntryBackground:
    case Ink::CompleteBackground:
      return button ? SystemColor::ButtonFace : SystemColor::Window;
    // Accent and its text ignore the surface: they must stay the Highlight and HighlightText pair,
    // which the theme sets to be read together.
    case Ink::Accent:
      return SystemColor::Highlight;
    case Ink::OnAccent:
      return SystemColor::HighlightText;
    case Ink::Text:
    case Ink::Muted:
    case Ink::Line:
    case Ink::ErrorText:
    case Ink::SuccessText:
    case Ink::CompleteLine:
    case Ink::DotAmber:
    case Ink::DotBlue:
    case Ink::DotGreen:
    case Ink::DotRed:
      // Errors, successes and muted text become one colour here, so their meaning has to be
      // carried by the words.
      return button ? SystemColor::ButtonText : SystemColor::WindowText;
  }
  return SystemColor::WindowText;
}

std::vector<FontFace> font_faces(std::string_view family) {
  if (family == FONT_MONO) {
    return {{"Consolas", 400, true},
            {"Cascadia Mono", 400, true},
            {"Lucida Console", 400, true},
            {"Courier New", 400, true}};
  }
  if (family == FONT_SEMIBOLD) {
    return {{"Segoe UI Semibold", 400, false},
            {"Segoe UI", 600, false},
            {"Tahoma", 700, false},
            {"Microsoft Sans Serif", 600, false},
            {"Arial", 600, false}};
  }
  // An unknown family gets these regular faces too, so the list is never empty.
  return {{"Segoe UI", 400, false},
          {"Tahoma", 400, false},
          {"Microsoft Sans Serif", 400, false},
          {"Arial", 400, false}};
}

std::string footer_text() {
  return "v" + std::string(VERSION) + " \xC2\xB7 " + std::string(config::BUILD_CHANNEL) +
         " \xC2\xB7 flight simulator use only";
}

std::string website_url(std::string_view api_base) {
  // The base is used as it stands; one ending in "/" would give "//sky-loom".
  return std::string(api_base) + "/sky-loom";
}

std::string hostname(const std::optional<std::string>& host_name) {
  if (!host_name || host_name->empty()) return std::string(FALLBACK_DEVICE_NAME);
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < host_name->size()) {
    if (!is_continuation((*host_name)[end])) {
      // The count rises at first bytes only, so the loop stops at the first byte of character 61,
      // after all bytes of character 60. With 59 ASCII letters, "é" and "x", it stops at "x" and
      // returns 61 bytes.
      if (chars == HOSTNAME_MAX_CHARS) break;
      ++chars;
    }
    ++end;
  }
  return host_name->substr(0, end);
}

std::string device_name(const std::optional<std::string>& setting,
                        const std::optional<std::string>& host_name) {
  if (setting && !setting->empty()) return *setting;
  return hostname(host_name);
}

// The same text and the same test as the pairing flow, so the view never starts an attempt the
// flow turns down at once, nor refuses one it would take.
std::string pairing_code(std::string_view typed) {
  return pairing::normalise_code(typed);
}

bool code_long_enough(std::string_view code) {
  return pairing::code_long_enough(code);
}

std::optional<PairingView> check_code(std::string_view code) {
  if (code_long_enough(code)) return std::nullopt;
  PairingView shown;
  shown.status_text = "Enter the code shown in Corvane.";
  shown.status_color = ERROR_TEXT;
  return shown;
}

PairingView pairing_started() {
  PairingView shown;
  shown.button_text = PAIRING_BUTTON_TEXT;
  shown.button_enabled = false;
  shown.status_text = "Contacting Corvane\xE2\x80\xA6";
  return shown;
}

PairingView pairing_finished(const PairingOutcome& outcome) {
  PairingView shown;
  // A success without a token, or with an empty one, is shown as a failure: there would be nothing
  // to identify the device with.
  if (outcome.ok && outcome.token && !outcome.token->empty()) {
    shown.status_text = "\xE2\x9C\x93 Device paired successfully";
    shown.status_color = SUCCESS_TEXT;
    shown.clear_code = true;
    shown.paired = true;
    return shown;
  }
  shown.status_text = "Pairing failed \xE2\x80\x94 " + outcome.message;
  shown.status_color = ERROR_TEXT;
  shown.retry_visible = true;
  return shown;
}

PairingView unreadable_token(std::string_view reason) {
  PairingView shown;
  shown.status_text = "The stored device token could not be read (" + std::string(reason) +
                      "). Pair again to replace it.";
  shown.status_color = ERROR_TEXT;
  return shown;
}

std::string aircraft_text(const ActiveFlight& flight) {
  std::string text;
  // Each part points to an optional, hence the double dereference for its text. The space is added
  // only once something precedes it, so a registration alone has no leading space.
  for (const auto* part : {&flight.aircraft_type, &flight.registration}) {
    if (!*part || (*part)->empty()) continue;
    if (!text.empty()) text += ' ';
    text += **part;
  }
  return text.empty() ? std::string(NO_VALUE) : text;
}

std::string telemetry_text(const sim::Sample& sample) {
  const auto whole = [](const std::optional<int>& value) { return value.value_or(0); };
  // In the fixed-pitch TELEMETRY_FONT the widths and spaces put IAS and HDG in the same column on
  // both lines; a change to one line's padding needs the same in the other.
  std::string text = "ALT " + right_aligned(whole(sample.altitude_ft), 6) + " ft    IAS " +
                     right_aligned(whole(sample.ias_kt), 3) + " kt    GS " +
                     right_aligned(whole(sample.gs_kt), 3) + " kt\n";
  text += "VS  " + right_aligned(whole(sample.vs_fpm), 6) + " fpm   HDG " +
          right_aligned(whole(sample.heading_deg), 3) + "\xC2\xB0    " +
          (sample.on_ground.value_or(false) ? "ON GROUND" : "AIRBORNE") + "\n";
  text += "LAT " + four_decimals(coordinate(sample.lat)) + "  LON " +
          four_decimals(coordinate(sample.lon)) + "\n";
  // Without a title the text still ends in a line end, so the fourth line is there but empty.
  text += sample.aircraft_title.value_or("");
  return text;
}

std::string counter_text(std::int64_t samples_sent, std::int64_t packets_sent) {
  return std::to_string(samples_sent) + " samples sent \xC2\xB7 " + std::to_string(packets_sent) +
         " uploads";
}

std::string completion_text(std::string_view completed_flight,
                            const std::optional<double>& landing_rate_fpm) {
  std::string text = "Flight Complete \xE2\x80\x94 " + std::string(completed_flight);
  // Without a rate that is a finite number the service did not verify the landing; a rate too
  // large for a whole number is written whole all the same.
  if (!landing_verified(landing_rate_fpm)) return text + "\nLanding could not be verified";
  // The largest double has 309 digits before the point, so sign and terminator fit as well.
  char buffer[400];
  // "%.0f" alone would round: -182.7 would become -183, where truncating first gives -182.
  std::snprintf(buffer, sizeof buffer, "%.0f", std::trunc(*landing_rate_fpm));
  std::string rate = buffer;
  // Truncating -0.4 gives negative zero, which prints as "-0".
  if (rate == "-0") rate = "0";
  return text + "\n\xE2\x9C\x93 Landing verified\nLanding rate: " + rate + " fpm";
}

StatusView status_view(const Snapshot& snap) {
  StatusView shown;
  shown.state_text = state_text(snap.state);
  shown.dot_color = dot_ink(TONE[snap.state]);
  shown.message = snap.message;
  shown.sim_text = snap.sim_connected ? "CONNECTED" : "DISCONNECTED";
  shown.sim_color = snap.sim_connected ? SUCCESS_TEXT : MUTED;
  shown.api_text = snap.api_ok ? "Corvane API: connected" : "Corvane API: retrying\xE2\x80\xA6";
  // Without a flight the rows keep their dashes and the "no flight" note stays visible.
  if (snap.flight) {
    shown.no_flight_visible = false;
    shown.flight.id = snap.flight->short_id();
    shown.flight.route = snap.flight->route();
    shown.flight.aircraft = aircraft_text(*snap.flight);
    shown.flight.status = snap.state == State::STREAMING ? "Streaming" : "Ready";
  }
  if (snap.last_sample) shown.telemetry = telemetry_text(*snap.last_sample);
  shown.counter = counter_text(snap.samples_sent, snap.packets_sent);
  // The chart and landing line depend on a completed flight's id: a trace or rate without one is
  // not shown.
  if (snap.completed_flight && !snap.completed_flight->empty()) {
    shown.completion_visible = true;
    shown.completion_text = completion_text(*snap.completed_flight, snap.landing_rate_fpm);
    if (snap.touchdown_trace && !snap.touchdown_trace->empty()) {
      shown.touchdown.trace = *snap.touchdown_trace;
      shown.touchdown.span_s = snap.touchdown_trace_span_s;
      // Not a number never equals itself: kept, it would redraw the chart at every snapshot.
      if (snap.landing_rate_fpm && std::isfinite(*snap.landing_rate_fpm)) {
        shown.touchdown.landing_rate_fpm = snap.landing_rate_fpm;
      }
    }
    // Null when there is no landing entry for this flight; the card then still appears, without
    // the line and the report.
    if (const logbook::Entry* landing = completed_landing(snap)) {
      shown.landing_line = landing_view::card_line(landing->report);
      shown.landing_report_offered = true;
    }
  }
  return shown;
}

std::string unpair_failed_text(std::string_view reason) {
  // The reason is masked before it joins the text, since it may quote the token.
  return "Could not remove the stored device token: " + logging_setup::redact(std::string(reason));
}

}  // namespace corvane_skyloom::view
