// What the windows show, decided here and put on screen by the desktop interface: the palette and
// fonts, the footer, the device name, the pairing view's texts for each situation and everything
// the status view draws from a Snapshot. Plain functions of their inputs, so they are tested
// without a window.
//
//   StatusView shown = view::status_view(snapshot);
//   state_label.set_text(shown.state_text);
//   if (shown.telemetry) tele_text.set_text(*shown.telemetry);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/pairing.h"

namespace corvane_skyloom::view {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// What takes a colour in the windows. Each has its colour in the palette, and in high contrast
// the system's colour for its part (paint()).
enum class Ink : std::uint8_t {
  Background,
  Panel,
  Line,
  Text,
  Muted,
  Accent,
  OnAccent,
  EntryBackground,
  ErrorText,
  SuccessText,
  CompleteBackground,
  CompleteLine,
  DotAmber,
  DotBlue,
  DotGreen,
  DotRed,
};

inline constexpr Ink BG = Ink::Background;
inline constexpr Ink PANEL = Ink::Panel;
inline constexpr Ink LINE = Ink::Line;
inline constexpr Ink TEXT = Ink::Text;
inline constexpr Ink MUTED = Ink::Muted;
inline constexpr Ink ACCENT = Ink::Accent;
// Text on ACCENT buttons; the code entry's background.
inline constexpr Ink ON_ACCENT = Ink::OnAccent;
inline constexpr Ink ENTRY_BG = Ink::EntryBackground;
// Error text in the pairing view, and the "Unpair this device" button's text.
inline constexpr Ink ERROR_TEXT = Ink::ErrorText;
// Success text: a completed pairing, "CONNECTED", the completion card.
inline constexpr Ink SUCCESS_TEXT = Ink::SuccessText;
inline constexpr Ink COMPLETE_BG = Ink::CompleteBackground;
inline constexpr Ink COMPLETE_LINE = Ink::CompleteLine;

// The palette: the dark theme's colour of each ink.
constexpr Rgb palette_color(Ink ink) {
  switch (ink) {
    case Ink::Background:
      return {0x05, 0x08, 0x0f};
    case Ink::Panel:
      return {0x0b, 0x12, 0x20};
    case Ink::Line:
      return {0x1b, 0x27, 0x40};
    case Ink::Text:
      return {0xf4, 0xf8, 0xff};
    case Ink::Muted:
      return {0x93, 0xa4, 0xc2};
    case Ink::Accent:
    case Ink::DotBlue:
      return {0x38, 0xbd, 0xf8};
    case Ink::OnAccent:
      return {0x04, 0x12, 0x1f};
    case Ink::EntryBackground:
      return {0x04, 0x10, 0x1d};
    case Ink::ErrorText:
      return {0xfc, 0xa5, 0xa5};
    case Ink::SuccessText:
      return {0x7e, 0xf0, 0xb0};
    case Ink::CompleteBackground:
      return {0x06, 0x20, 0x15};
    case Ink::CompleteLine:
      return {0x1f, 0x7a, 0x4d};
    case Ink::DotAmber:
      return {0xfb, 0xbf, 0x24};
    case Ink::DotGreen:
      return {0x22, 0xc5, 0x5e};
    case Ink::DotRed:
      return {0xef, 0x44, 0x44};
  }
  return {};
}

// The state dot's ink for a state's tone.
Ink dot_ink(Tone tone);

// The system colours a high-contrast theme sets (the Win32 layer reads them).
enum class SystemColor { Window, WindowText, Highlight, HighlightText, ButtonFace, ButtonText };
// Where an ink is drawn: on the window, or on a button.
enum class Surface { Window, Button };

// The colour `ink` is drawn in: the palette's, or with Windows' high-contrast mode on, the
// system colour of its part (backgrounds, texts and lines on the window or on a button; the
// accent as the selection). The state dot then takes the text's colour: the state is also in
// words beside it.
std::variant<Rgb, SystemColor> paint(Ink ink, Surface surface, bool high_contrast);

// The three font families, and what stands in for each where it is missing, best first.
inline constexpr std::string_view FONT_UI = "Segoe UI";
inline constexpr std::string_view FONT_SEMIBOLD = "Segoe UI Semibold";
inline constexpr std::string_view FONT_MONO = "Consolas";

struct Font {
  std::string_view family;
  int points = 10;
  bool operator==(const Font&) const = default;
};

// A stand-in face for a family, and the weight to draw it with (400 normal, 600 semibold).
struct FontFace {
  std::string_view face;
  int weight = 400;
  bool fixed_pitch = false;
  bool operator==(const FontFace&) const = default;
};

// The faces to try for a family, best first. The semibold family falls back to the regular faces
// drawn at weight 600; the fixed-pitch family only to fixed-pitch faces.
std::vector<FontFace> font_faces(std::string_view family);

// The fonts the main window uses.
inline constexpr Font TITLE_FONT{FONT_SEMIBOLD, 19};
inline constexpr Font TAGLINE_FONT{FONT_UI, 10};
inline constexpr Font FOOTER_FONT{FONT_UI, 8};
inline constexpr Font CARD_TITLE_FONT{FONT_SEMIBOLD, 8};
inline constexpr Font BODY_FONT{FONT_UI, 11};
inline constexpr Font CODE_FONT{FONT_MONO, 20};
inline constexpr Font PAIR_BUTTON_FONT{FONT_SEMIBOLD, 11};
inline constexpr Font STATUS_FONT{FONT_UI, 10};
inline constexpr Font NOTE_FONT{FONT_UI, 9};
inline constexpr Font STATE_FONT{FONT_SEMIBOLD, 14};
inline constexpr Font SIM_FONT{FONT_SEMIBOLD, 13};
inline constexpr Font CAPTION_FONT{FONT_UI, 9};
inline constexpr Font VALUE_FONT{FONT_MONO, 11};
inline constexpr Font TELEMETRY_FONT{FONT_MONO, 10};
inline constexpr Font COMPLETE_FONT{FONT_SEMIBOLD, 12};
// The heading of the diagnostics and settings windows.
inline constexpr Font WINDOW_HEADING_FONT{FONT_SEMIBOLD, 14};
// Where no font is named the toolkit's default stands; this is ours.
inline constexpr Font DEFAULT_FONT{FONT_UI, 9};

// Fixed texts of the main window.
inline constexpr std::string_view TAGLINE =
    "Connect Microsoft Flight Simulator to your Corvane account automatically.";
inline constexpr std::string_view PAIR_BUTTON_TEXT = "PAIR DEVICE";
inline constexpr std::string_view PAIRING_BUTTON_TEXT = "PAIRING\xE2\x80\xA6";
inline constexpr std::string_view RETRY_TEXT = "RETRY";
inline constexpr std::string_view UNPAIR_QUESTION = "Remove the stored device token from this PC?";
inline constexpr std::string_view NO_VALUE = "\xE2\x80\x94";
inline constexpr std::string_view WAITING_FOR_DATA = "Waiting for simulator data\xE2\x80\xA6";
inline constexpr std::string_view NO_FLIGHT = "No active Corvane flight";

// "v{VERSION} · {BUILD_CHANNEL} · flight simulator use only".
std::string footer_text();

// "{api_base}/sky-loom": the service's page for the program.
std::string website_url(std::string_view api_base);

// The host name cut to its first 60 characters, or "Windows PC" when it could not be read (or
// is empty). Characters, not bytes: a multi-byte character is never split.
std::string hostname(const std::optional<std::string>& host_name);

// The "device_name" setting when it is a non-empty text (config::text_setting), else
// hostname(host_name).
std::string device_name(const std::optional<std::string>& setting,
                        const std::optional<std::string>& host_name);

// The pairing view's controls in one situation.
struct PairingView {
  std::string button_text{PAIR_BUTTON_TEXT};
  bool button_enabled = true;
  bool retry_visible = false;
  std::string status_text;
  Ink status_color = MUTED;
  // A successful pairing empties the code entry and shows the status view.
  bool clear_code = false;
  bool paired = false;
  bool operator==(const PairingView&) const = default;
};

// The code as it is sent: the entry's text without surrounding white space, in upper case.
std::string pairing_code(std::string_view typed);
// Whether the code holds at least six characters other than hyphens.
bool code_long_enough(std::string_view code);

// Before an attempt: the "too short" error, or nullopt when an attempt may start.
std::optional<PairingView> check_code(std::string_view code);
// While an attempt runs.
PairingView pairing_started();
// After an attempt.
PairingView pairing_finished(const PairingOutcome& outcome);
// At start-up, when the stored device token cannot be read: the reason, and that pairing again
// replaces it.
PairingView unreadable_token(std::string_view reason);

// The status view's "Current flight" values.
struct FlightRows {
  std::string id{NO_VALUE};
  std::string route{NO_VALUE};
  std::string aircraft{NO_VALUE};
  std::string status{NO_VALUE};
  bool operator==(const FlightRows&) const = default;
};

// Everything the status view shows for one snapshot.
// The completion card's touchdown chart: the trace that went with the touchdown sample and the
// landing rate written beside its last value (nullopt when the rate is not a finite number).
struct TouchdownChart {
  std::vector<int> trace;
  std::optional<double> landing_rate_fpm;
  // How long the trace spans, when known (the simulator's frames timed it).
  std::optional<double> span_s;
  bool operator==(const TouchdownChart&) const = default;
};

struct StatusView {
  std::string state_text;
  Ink dot_color = Ink::DotAmber;
  std::string message;
  std::string sim_text;
  Ink sim_color = MUTED;
  std::string api_text;
  FlightRows flight;
  bool no_flight_visible = true;
  // The telemetry text; nullopt leaves the shown text as it is.
  std::optional<std::string> telemetry;
  std::string counter;
  bool completion_visible = false;
  std::string completion_text;
  // Empty without a completion card or without a trace: then no chart is drawn.
  TouchdownChart touchdown;
  // The card's line of the completed flight's landing ("1.32 G · 1 bounce · 8 kt crosswind from
  // the left"), and whether its landing report can be opened; empty and false without one.
  std::string landing_line;
  bool landing_report_offered = false;
  bool operator==(const StatusView&) const = default;
};

StatusView status_view(const Snapshot& snap);

// Type and registration, those present and non-empty, joined by a space; "—" when neither is.
std::string aircraft_text(const ActiveFlight& flight);

// The four telemetry lines for a sample; missing values, and coordinates that are not finite,
// count as 0, not on the ground and no title.
std::string telemetry_text(const sim::Sample& sample);

// Shown in the status view when unpairing could not remove the stored token: "Could not remove the
// stored device token: {reason}", with any device token in the reason masked.
std::string unpair_failed_text(std::string_view reason);

// "{samples} samples sent · {packets} uploads".
std::string counter_text(std::int64_t samples_sent, std::int64_t packets_sent);

// "Flight Complete — {id}\n✓ Landing verified\nLanding rate: {rate} fpm" when the rate is a finite
// number (its fraction dropped toward zero); without one, "Flight Complete — {id}\nLanding could
// not be verified".
std::string completion_text(std::string_view completed_flight,
                            const std::optional<double>& landing_rate_fpm);

}  // namespace corvane_skyloom::view
