/*
 * Turns the engine's snapshot, the device token, the simulator's error, the last request's trail
 * and a set of injected reads into labelled text rows, then lays them out for a window or the
 * clipboard. collect_report gathers the rows in display order and masks the values last;
 * format_report aligns them; changed_lines compares two such texts so that a box can replace
 * single lines. The reads arrive as functions in Sources and run only while a report is being
 * built. No state is kept between reports.
 */
#include "corvane_skyloom/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/run_key.h"
#include "corvane_skyloom/sim_source.h"
#include "corvane_skyloom/startup.h"
#include "corvane_skyloom/storage.h"
#include "corvane_skyloom/text.h"

namespace corvane_skyloom::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDash = " \xE2\x80\x94 ";    // " — "
constexpr std::string_view kMiddleDot = " \xC2\xB7 ";   // " · "
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"
// In bytes. A token of 7 bytes or fewer is not looked up by its own text, since so short a text
// could also turn up inside ordinary words; one of exactly 8 is.
constexpr std::size_t kShortestMaskedToken = 8;

bool non_empty(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// An empty text counts as absent, so a row shows its fallback instead of a blank value.
std::string or_default(const std::optional<std::string>& text, std::string_view fallback) {
  return non_empty(text) ? *text : std::string(fallback);
}

// The fallback stands in for a missing trail or a missing key; a value stored as empty text is
// returned as it is.
std::string trail_value(const std::optional<SkyloomApi::Trail>& trail, const std::string& key,
                        std::string_view fallback) {
  if (!trail) return std::string(fallback);
  const auto found = trail->find(key);
  return found == trail->end() ? std::string(fallback) : found->second;
}

// Type and registration are joined by one space, and either may be absent: "A320" with "D-ABCD"
// gives "A320 D-ABCD", and a lone registration gets no leading space. With neither, the trim
// removes the two separating spaces left at the end.
std::string active_flight(const std::optional<ActiveFlight>& flight) {
  if (!flight) return "none";
  std::string aircraft;
  for (const auto* part : {&flight->aircraft_type, &flight->registration}) {
    if (!non_empty(*part)) continue;
    if (!aircraft.empty()) aircraft += ' ';
    aircraft += **part;
  }
  return text::trim(flight->short_id() + "  " + flight->route() + "  " + aircraft);
}

// The checks build on each other: landing_verified has to pass before the rate is dereferenced,
// because it also establishes that the optional holds a value.
std::string verified_landing(const Snapshot& snapshot) {
  if (!non_empty(snapshot.completed_flight)) return "no verified landing this session";
  if (!landing_verified(snapshot.landing_rate_fpm)) {
    return *snapshot.completed_flight + " (landing could not be verified)";
  }
  if (const auto rate = whole_fpm(*snapshot.landing_rate_fpm)) {
    return *snapshot.completed_flight + " @ " + std::to_string(*rate) + " fpm";
  }
  // Reached by a finite rate too large for whole_fpm; the flight is then named without a figure.
  return *snapshot.completed_flight;
}

// The simulator behind the link, by its major version.
std::string simulator_text(std::uint32_t version) {
  switch (version) {
    case 11:
      return "MSFS 2020, version 11";
    case 12:
      return "MSFS 2024, version 12";
    default:
      return "simulator version " + std::to_string(version);
  }
}

// While connected, errors are ignored. Otherwise the first non-empty reason wins: the snapshot's
// error, published by the engine's tick, then the one handed in by the caller, then the general
// "not detected" text.
std::string simconnect(const Snapshot& snapshot, const std::optional<std::string>& sim_error) {
  if (snapshot.sim_connected) {
    std::string text = !snapshot.last_sample ? "connected, no data yet" : "streaming data";
    if (snapshot.simulator_version)
      text += " (" + simulator_text(*snapshot.simulator_version) + ")";
    return text;
  }
  std::string reason = "MSFS not detected";
  if (non_empty(snapshot.sim_error)) {
    reason = *snapshot.sim_error;
  } else if (non_empty(sim_error)) {
    reason = *sim_error;
  }
  return "unavailable" + std::string(kDash) + reason;
}

// A confirmed device is reported before the state is looked at. When the service refuses the
// token, the engine clears `authenticated` and sets AUTH_ERROR in one change, so a snapshot cannot
// show half of that refusal.
std::string device_status(const Snapshot& snapshot) {
  if (snapshot.authenticated) return "authorised";
  if (snapshot.state == State::AUTH_ERROR) return "unauthorised / revoked";
  return "not yet confirmed by server";
}

// Masks tokens in a value: the application's own token first, wherever it appears, then every
// prefixed token as the log masks it. In the other order the pattern could take part of the own
// token into a mask of its own and leave the rest of it in clear.
std::string mask(std::string_view value, const std::optional<std::string>& token) {
  if (!token || token->size() < kShortestMaskedToken) return logging_setup::redact(value);
  return logging_setup::redact(logging_setup::mask_token(value, *token));
}

// Characters in UTF-8 text: bytes that do not continue a sequence.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Continuation bytes have the form 10xxxxxx. The ellipsis, E2 80 A6, therefore counts once: E2
    // is counted, 80 and A6 are skipped.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

// Nothing is read here; each closure reads when it is called, so every report sees current values.
// `run_key` is captured by reference and `stores` by copy. `last_crash` and `updates` stay unset,
// which leaves their rows out until the caller assigns them.
Sources Sources::live(const storage::Stores& stores, platform::RunKey& run_key) {
  Sources sources;
  sources.api_base = [] { return config::api_base(); };
  sources.storage_backend = [stores] { return storage::storage_backend(stores); };
  sources.start_with_windows = [&run_key] { return startup::status_text(run_key); };
  sources.log_folder = [] { return config::log_dir(); };
  sources.host = [] { return host_facts(); };
  return sources;
}

HostFacts host_facts() {
  HostFacts host;
  host.runtime = platform::runtime_description();
  host.os_name = platform::os_name();
  host.os_release = platform::os_release();
  host.packaged = config::PACKAGED_BUILD;
  return host;
}

std::string build_type(const HostFacts& host) {
  return std::string(host.packaged ? PACKAGED : DEVELOPMENT);
}

std::string runtime_text(const HostFacts& host) {
  return host.runtime + " on " + host.os_name + " " + host.os_release;
}

std::optional<std::string> sim_last_error(const sim::SimSource& sim) {
  return sim.last_error();
}

// Reads the simulator's error at the moment of the report, which may be newer than the one in the
// snapshot, and passes it to the overload below.
Report collect_report(const Snapshot& snapshot, const std::optional<std::string>& token,
                      const sim::SimSource& sim, std::string_view device_name,
                      const std::optional<SkyloomApi::Trail>& trail, const Sources& sources) {
  return collect_report(snapshot, token, sim_last_error(sim), device_name, trail, sources);
}

// The five reads up to the log folder must be set, as calling an empty std::function throws. An
// exception from any read abandons the whole report; no partial one is returned.
Report collect_report(const Snapshot& snapshot, const std::optional<std::string>& token,
                      const std::optional<std::string>& sim_error, std::string_view device_name,
                      const std::optional<SkyloomApi::Trail>& trail, const Sources& sources) {
  const bool paired = non_empty(token);
  const HostFacts host = sources.host();
  // The braced list is evaluated from top to bottom, so this order is both the order of the reads
  // and the order of the rows on screen.
  Report report = {
      {"Skyloom version",
       std::string(config::VERSION) + " (" + std::string(config::BUILD_CHANNEL) + ")"},
      {"Build type", build_type(host)},
      {"Runtime", runtime_text(host)},
      {"Device name", std::string(device_name)},
      {"Pairing status", paired ? "Paired" + std::string(kDash) + storage::describe(token)
                                : "Not paired (no device token stored)"},
      {"Token storage", paired ? sources.storage_backend() : "none"},
      {"Device status", device_status(snapshot)},
      {"MSFS connection", snapshot.sim_connected ? "connected" : "not connected"},
      {"SimConnect", simconnect(snapshot, sim_error)},
      {"Skyloom state", std::string(state_text(snapshot.state))},
      {"Active flight", active_flight(snapshot.flight)},
      {"API base", sources.api_base()},
      {"API connection", snapshot.api_ok ? std::string("reachable")
                                         : "unreachable" + std::string(kDash) + "retrying"},
      {"Last request started", trail_value(trail, "started", "no request yet")},
      {"Last endpoint contacted", trail_value(trail, "endpoint", "none")},
      {"Last HTTP status", trail_value(trail, "status", "none")},
      {"Last request failure", trail_value(trail, "failure", "none")},
      {"Last API error", or_default(snapshot.last_api_error, "none")},
      {"Last telemetry sent", or_default(snapshot.last_telemetry_at, "never")},
      {"Telemetry totals", std::to_string(snapshot.samples_sent) + " samples" +
                               std::string(kMiddleDot) + std::to_string(snapshot.packets_sent) +
                               " uploads"},
      {"Last server response", or_default(snapshot.last_server_response, "none yet")},
      {"Verified landing", verified_landing(snapshot)},
      {"Start with Windows", sources.start_with_windows()},
      {"Log folder", text::path_to_utf8(sources.log_folder())},
  };
  if (sources.updates) report.emplace_back("Updates", sources.updates());
  // Two conditions: the source may be unset, and when set it may find that the last run did not
  // crash. Either way the row is absent.
  if (sources.last_crash) {
    if (const auto crash = sources.last_crash()) {
      report.emplace_back("Last run",
                          "crashed" + std::string(kDash) + crash->fatal_line +
                              (crash->dump_path.empty() ? std::string("; no dump could be written")
                                                        : "; dump: " + crash->dump_path));
    }
  }
  if (snapshot.journal_problem) report.emplace_back("Telemetry journal", *snapshot.journal_problem);
  // Masking comes after the last row is added, so the optional rows, such as a crash's fatal line,
  // pass through it too. Labels are fixed texts and are left alone.
  for (auto& [label, value] : report)
    value = mask(value, token);
  return report;
}

// Two passes: the first finds the widest label, the second pads to it. With "Last endpoint
// contacted" (23 characters) as the widest, the rule is 53 dashes and "Runtime" is followed by 18
// spaces, so values begin after 25 characters.
std::string format_report(const Report& report) {
  std::size_t width = 0;
  for (const auto& [label, value] : report)
    width = std::max(width, char_count(label));
  std::string out = std::string(APP_NAME) + " diagnostics\n" + std::string(width + 30, '-');
  for (const auto& [label, value] : report) {
    out += '\n';
    out += label;
    // The subtraction cannot wrap below zero, as `width` is the maximum over these same labels.
    // Both passes must count characters, not bytes, or a non-ASCII label would shift its value.
    out.append(width - char_count(label) + 2, ' ');
    out += value;
  }
  out += "\n\n";
  out += CLOSING_LINE;
  return out;
}

BoxChange changed_lines(std::string_view shown, std::string_view fresh) {
  const auto lines_of = [](std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
      const std::size_t end = text.find('\n');
      // At the last line `end` is npos and substr takes the rest. An empty text is thus one empty
      // line, and a final line feed adds an empty line after it.
      lines.push_back(text.substr(0, end));
      if (end == std::string_view::npos) return lines;
      text.remove_prefix(end + 1);
    }
  };
  const auto before = lines_of(shown);
  const auto after = lines_of(fresh);
  BoxChange change;
  // Once a row appears or goes, such as "Updates", the lines after it shift, and a comparison by
  // position would no longer pair the same rows.
  if (before.size() != after.size()) {
    change.whole = true;
    return change;
  }
  for (std::size_t line = 0; line < after.size(); ++line) {
    if (before[line] != after[line]) change.lines.push_back(line);
  }
  return change;
}

// Building and formatting are both inside the try, so a failed read, or an empty `build`, becomes
// text for the window.
std::string report_text_or_error(const std::function<Report()>& build) {
  try {
    return format_report(build());
  } catch (...) {
    return "Diagnostics report unavailable: " +
           logging_setup::redact(platform::describe_current_exception());
  }
}

// The engine also uses this before narrowing a verified rate to int, with a tighter limit of its
// own. The finite check comes first because NaN would pass the range comparison below: every
// ordered comparison with it is false.
std::optional<long long> whole_fpm(double rate) {
  if (!std::isfinite(rate)) return std::nullopt;
  const double whole = std::trunc(rate);
  // Beyond what a long long holds the conversion is undefined; no real rate comes near it.
  if (std::fabs(whole) >= 9.0e18) return std::nullopt;
  return static_cast<long long>(whole);
}

}  // namespace corvane_skyloom::diagnostics
