// Checking the signed update feed and fetching the installer it offers, apart from when and on
// which thread: the caller runs `check` and `download` off the interface thread and asks
// `when_due` when the next check is. docs/updates.md describes the feed and its refusals.
//
//   UpdateChecker checker(collaborators);          // reads the highest sequence seen
//   CheckOutcome checked = checker.check();        // two GETs: the feed and its signature
//   if (checked.result == CheckResult::offer) checker.download(*checked.feed);
//   checker.status();                              // for the window and diagnostics
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_skyloom/platform/http_transport.h"
#include "corvane_skyloom/platform/signature.h"
#include "corvane_skyloom/update_feed.h"

namespace corvane_skyloom::update_check {

// The first check two minutes after start, so that it never competes with the start itself, then
// one every 12 hours while the program runs.
inline constexpr std::chrono::seconds FIRST_CHECK_DELAY{120};
inline constexpr std::chrono::hours CHECK_INTERVAL{12};
// Each of the feed's two requests, start to last byte.
inline constexpr double FEED_DEADLINE_S = 20.0;
// The installer's download as a whole: a server that stalls (no byte for the transport's read
// time-out) or drips fails as timed out. The transport's own bound is the service's 30 s.
inline constexpr double DOWNLOAD_DEADLINE_S = 30.0;

// The settings switch, on unless set to false.
inline constexpr std::string_view SETTING_KEY = "check_for_updates";
// In the data folder: what was kept of the last feed that was not refused, and the verified
// installer, whose name is only ever given to a complete, checked file.
inline constexpr std::string_view STATE_FILE_NAME = "updates.json";
inline constexpr std::string_view DOWNLOAD_FOLDER_NAME = "updates";

inline constexpr std::string_view READY_TITLE = "Skyloom update ready";
// "Skyloom X.Y.Z is ready — it installs when you are not flying".
std::string ready_text(const update_feed::Version& version);
// "CorvaneSkyloom-X.Y.Z-setup.exe": the name the verified installer is kept under.
std::string installer_file_name(const update_feed::Version& version);

// At the start: removes from the download folder `folder` the installers of versions not newer
// than `running` (after an update, the one that installed it), with one INFO line each. Whether
// anything else is left there (a newer installer, waiting to be installed).
bool remove_installed_installers(const std::filesystem::path& folder,
                                 const update_feed::Version& running);

// Whether checks are on: the settings switch (on unless the setting is false) and no policy.
bool checking_enabled(const nlohmann::ordered_json& settings, bool turned_off_by_policy);

// Where the highest sequence seen is kept between runs.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // Nothing before the first feed, or when what was kept cannot be read.
  virtual std::optional<update_feed::SeenFeed> load() = 0;
  // Throws std::exception when it cannot be kept.
  virtual void save(const update_feed::SeenFeed& seen) = 0;
};

// The file `path` as {"sequence": N, "version": "X.Y.Z"}, replaced whole at every save.
std::unique_ptr<StateStore> file_state_store(std::filesystem::path path);

enum class CheckResult {
  not_checked,  // no check yet this run
  unavailable,  // no network, no feed (404), or the service did not answer
  up_to_date,
  offer,    // a newer version, not yet downloaded
  refused,  // the feed, or the installer it names
  ready,    // a newer version downloaded and verified
};

// What the window and the diagnostics show of updates.
struct Status {
  CheckResult result = CheckResult::not_checked;
  std::optional<std::chrono::system_clock::time_point> last_check;
  // Why: the refusal's reason, or what kept the check from the feed; empty otherwise.
  std::string detail;
  std::optional<update_feed::Feed> feed;           // the offer, when there is one
  std::optional<std::filesystem::path> installer;  // the verified installer, when ready
  bool running_below_minimum_safe = false;
};

struct CheckOutcome {
  CheckResult result = CheckResult::unavailable;
  std::optional<update_feed::Feed> feed;  // with an offer
};

class UpdateChecker {
 public:
  struct Collaborators {
    std::shared_ptr<platform::HttpTransport> transport;
    std::shared_ptr<const platform::SignatureVerifier> verifier;
    std::shared_ptr<StateStore> store;
    // The keys trusted, read at every check.
    std::function<std::vector<platform::P256Point>()> trusted_keys;
    std::function<std::chrono::system_clock::time_point()> now;
    std::string api_base;
    update_feed::Version running;
    // Where the verified installer is written.
    std::filesystem::path download_folder;
  };

  explicit UpdateChecker(Collaborators collaborators);

  // One check: the feed and its signature, each in one bounded request. A 404 or a failed
  // exchange is one INFO line; a refusal one WARNING "Update feed refused: %s" and nothing kept.
  // Any thread but one at a time.
  CheckOutcome check();

  // An installer of `feed` already in the download folder from an earlier run, checked against
  // it, is used as it is. Otherwise fetches the installer `feed` names in one bounded request,
  // checks its size and SHA-256 and only then writes it under its own name in the download folder.
  // True when ready. Any thread but one at a time, never beside `check`.
  bool download(const update_feed::Feed& feed);

  // The installer ready to run, read back and checked against the feed once more; nothing (and a
  // WARNING) when it is missing or changed on disk.
  std::optional<std::filesystem::path> verified_installer();

  Status status() const;

 private:
  void set_status(Status status);

  Collaborators c_;
  mutable std::mutex lock_;
  Status status_;
};

// "Updates" row of the diagnostics report and the window's status line: "not checked yet",
// "up to date (checked 2026-12-18 06:40 UTC)", "1.3.0 ready to install", "refused: ..." ...
std::string describe(const Status& status);
// What the main window shows of updates: nothing while there is nothing to do; the ready line
// and the "Restart to update" button; the plain warning of a version below the lowest safe one.
struct WindowLine {
  std::string text;
  bool restart_offered = false;
  bool warning = false;
  bool operator==(const WindowLine&) const = default;
};
// `waiting`: the pilot chose "Restart to update" while flying; it runs once the flight is over.
WindowLine window_line(const Status& status, bool waiting);
inline constexpr std::string_view WAITING_TEXT =
    "The update installs as soon as the flight is over and the simulator is closed.";

// The window's plain warning when the running version is below the feed's lowest safe one.
std::string below_minimum_safe_text(const update_feed::Feed& feed);

}  // namespace corvane_skyloom::update_check
