// The diagnostics report: 24 labelled rows that tell the state of every part of the program, and
// their text as the diagnostics window shows it and the clipboard receives it.
//
//   auto rows = diagnostics::collect_report(engine.snapshot(), app.token(), sim,
//                                           api.device_name(), api.last_request(),
//                                           Sources::live(stores, run_key));
//   box.set_text(diagnostics::format_report(rows));
//
// The report never holds a device token: every value is passed through the log's token masking,
// and the application's own token is masked wherever it appears, even without its usual prefix.
// Only the pairing row names the token, as its last four characters.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/engine.h"
#include "corvane_skyloom/platform/crash_report.h"
#include "corvane_skyloom/platform/run_key.h"
#include "corvane_skyloom/sim_source.h"
#include "corvane_skyloom/storage.h"

namespace corvane_skyloom::diagnostics {

// One row: label and value.
using Row = std::pair<std::string, std::string>;
using Report = std::vector<Row>;

inline constexpr std::string_view CLOSING_LINE = "No secrets are shown. Device tokens are masked.";
inline constexpr std::string_view PACKAGED = "packaged executable";
inline constexpr std::string_view DEVELOPMENT = "development build";

// Facts about the host and the build, read once per report.
struct HostFacts {
  std::string runtime;     // "GCC 12.2 (MinGW-w64)"
  std::string os_name;     // "Windows"
  std::string os_release;  // "10.0.19045"
  bool packaged = false;   // built as the executable users download
};

// The reads behind the rows that do not come from the five inputs. The live ones read the API base
// from the environment and settings, the token store, the user's Run key, the log folder (created
// when missing) and the host.
struct Sources {
  std::function<std::string()> api_base;
  std::function<std::string()> storage_backend;
  std::function<std::string()> start_with_windows;
  std::function<std::filesystem::path()> log_folder;
  std::function<HostFacts()> host;
  // The last run's crash, when it ended in one: a "Last run" row says so and where its dump is.
  std::function<std::optional<platform::CrashRecord>()> last_crash;
  // The updates' state (update_check::describe): an "Updates" row when set.
  std::function<std::string()> updates;

  // `stores` and `run_key` must outlive the sources.
  static Sources live(const storage::Stores& stores, platform::RunKey& run_key);
};

// The host facts of the running process; `packaged` is the build's own setting.
HostFacts host_facts();

// "packaged executable" for the executable built for download, else "development build",
// wherever either one runs from.
std::string build_type(const HostFacts& host);

// "{runtime} on {OS name} {release}".
std::string runtime_text(const HostFacts& host);

// The simulator source's last failure text, read as a whole.
std::optional<std::string> sim_last_error(const sim::SimSource& sim);

// The 24 rows; then "Updates" when the sources have it, "Last run" when the last run crashed, and
// "Telemetry journal" while something is wrong with the journal (it cannot be written, or the file
// found at the start was kept aside). Throws what the reads throw (the log folder cannot be
// created, the token record cannot be read); report_text_or_error turns that into a text for the
// window.
Report collect_report(const Snapshot& snapshot, const std::optional<std::string>& token,
                      const sim::SimSource& sim, std::string_view device_name,
                      const std::optional<SkyloomApi::Trail>& trail, const Sources& sources);
// The same with the simulator's error already read.
Report collect_report(const Snapshot& snapshot, const std::optional<std::string>& token,
                      const std::optional<std::string>& sim_error, std::string_view device_name,
                      const std::optional<SkyloomApi::Trail>& trail, const Sources& sources);

// The report as text: a title line, a rule, one line per row with the values aligned, an empty
// line and the closing line, joined by line feeds, no line feed at the end.
std::string format_report(const Report& report);

// What a new report text changes in a box that shows `shown`: the lines (counted from 0) whose
// text differs, or the whole box when the number of lines differs. Lines end at line feeds.
struct BoxChange {
  bool whole = false;
  std::vector<std::size_t> lines;

  bool none() const { return !whole && lines.empty(); }
};
BoxChange changed_lines(std::string_view shown, std::string_view fresh);

// format_report of build(), or "Diagnostics report unavailable: {error}" when build() throws,
// with tokens masked in the error as well. Never throws.
std::string report_text_or_error(const std::function<Report()>& build);

// A landing rate as the whole number the interface shows, its fraction dropped toward zero
// (-612.7 gives -612); nothing for a rate that is not a finite number or is out of range.
std::optional<long long> whole_fpm(double rate);

}  // namespace corvane_skyloom::diagnostics
