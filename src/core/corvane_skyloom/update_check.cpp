/*
 * Finds, downloads and keeps the installer of a newer version, and words the state for the
 * interface. `check` fetches the feed and its signature, has them judged against the last feed
 * seen, and publishes an offer; `download` takes that offer's feed and puts a matching installer
 * on disk; `verified_installer` checks the file again before handing out its path. The three share
 * one `Status` behind a lock, copied out, changed and written back whole. The last feed seen lives
 * in a small JSON file, so it outlasts a restart.
 */
#include "corvane_skyloom/update_check.h"

#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <variant>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/private_file.h"

namespace corvane_skyloom::update_check {

namespace {

// Only a view: the text must outlive the span, so callers pass named strings rather than
// temporaries.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string utc_minutes(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
#if defined(_WIN32)
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
  return text;
}

// Holds the last feed seen as a JSON object with `sequence` and `version`. Loading accepts the
// file only if both fields have the right type and range; otherwise it logs a warning and reports
// no state, so a damaged file does not stop a check.
class FileStateStore final : public StateStore {
 public:
  explicit FileStateStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<update_feed::SeenFeed> load() override {
    std::error_code error;
    if (!std::filesystem::exists(path_, error)) return std::nullopt;
    std::ifstream in(path_, std::ios::binary);
    std::string text;
    constexpr std::size_t MAX_STATE_BYTES = 4096;
    // One byte over the limit is asked for, so a file of exactly 4096 bytes passes the size test
    // while a longer one reads as 4097 and is rejected.
    text.resize(MAX_STATE_BYTES + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // With exceptions off, bad JSON yields a discarded value, for which `is_object` is false.
    const auto state = nlohmann::json::parse(text, nullptr, false);
    if (text.size() <= MAX_STATE_BYTES && state.is_object() && state.contains("sequence") &&
        state["sequence"].is_number_unsigned() && state.contains("version") &&
        state["version"].is_string()) {
      const auto version = update_feed::parse_version(state["version"].get<std::string>());
      const auto sequence = state["sequence"].get<std::uint64_t>();
      if (version && sequence <= update_feed::MAX_SEQUENCE) {
        return update_feed::SeenFeed{sequence, *version};
      }
    }
    get_logger().warning("The update state %s could not be read; it starts afresh", path_.string());
    return std::nullopt;
  }

  void save(const update_feed::SeenFeed& seen) override {
    nlohmann::ordered_json state;
    state["sequence"] = seen.sequence;
    state["version"] = update_feed::version_text(seen.version);
    platform::replace_file(path_, state.dump(2) + "\n");
  }

 private:
  std::filesystem::path path_;
};

bool is_not_found(const platform::HttpResult& result) {
  const auto* response = std::get_if<platform::HttpResponse>(&result);
  return response != nullptr && response->status == 404;
}

// Why an exchange gave no usable answer; nothing when it is a 200.
std::optional<std::string> unusable(const platform::HttpResult& result) {
  if (const auto* failure = std::get_if<platform::HttpFailure>(&result)) {
    return failure->kind + ": " + failure->text;
  }
  const auto& response = std::get<platform::HttpResponse>(result);
  if (response.status == 200) return std::nullopt;
  return "HTTP " + std::to_string(response.status);
}

std::optional<std::string> read_file_bounded(const std::filesystem::path& path,
                                             std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  // Room for one byte more than the limit: with a limit of 1000, a 1500-byte file comes back as
  // 1001 bytes and cannot pass for one of the right length.
  bytes.resize(static_cast<std::size_t>(limit) + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

constexpr std::string_view INSTALLER_PREFIX = "CorvaneSkyloom-";
constexpr std::string_view INSTALLER_SUFFIX = "-setup.exe";

// Calls `visit` with the path of every entry of `folder`. A folder that is missing or cannot be
// read has none.
template <typename Visit>
void for_each_entry(const std::filesystem::path& folder, Visit visit) {
  std::error_code error;
  // The error code overloads keep a missing folder or a failed step from throwing; either ends the
  // walk.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    visit(it->path());
  }
}

// Removes the installers kept in `folder` (files named CorvaneSkyloom-...), all but `keep`.
void remove_kept_installers(const std::filesystem::path& folder,
                            const std::filesystem::path& keep) {
  for_each_entry(folder, [&](const std::filesystem::path& path) {
    const auto name = path.filename();
    // `keep` is a bare file name, compared with the entry's own; an empty path matches no entry,
    // so then no installer is spared.
    if (name != keep && name.string().starts_with(INSTALLER_PREFIX)) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  });
}

}  // namespace

std::string ready_text(const update_feed::Version& version) {
  return "Skyloom " + update_feed::version_text(version) +
         " is ready \xE2\x80\x94 it installs when you are not flying";
}

std::string installer_file_name(const update_feed::Version& version) {
  return std::string(INSTALLER_PREFIX) + update_feed::version_text(version) +
         std::string(INSTALLER_SUFFIX);
}

// Deletes installers whose version is the running one or older, and returns whether the walk left
// something behind: a newer installer, a file with another name, or one that could not be deleted.
// A missing or empty folder gives false.
bool remove_installed_installers(const std::filesystem::path& folder,
                                 const update_feed::Version& running) {
  bool left = false;
  for_each_entry(folder, [&](const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    std::optional<update_feed::Version> version;
    // The strict length test leaves at least one character for the version and keeps the
    // subtraction below from wrapping: the prefix is 15 characters and the suffix 10, so a
    // 30-character name leaves 5.
    if (name.size() > INSTALLER_PREFIX.size() + INSTALLER_SUFFIX.size() &&
        name.starts_with(INSTALLER_PREFIX) && name.ends_with(INSTALLER_SUFFIX)) {
      version = update_feed::parse_version(std::string_view(name).substr(
          INSTALLER_PREFIX.size(),
          name.size() - INSTALLER_PREFIX.size() - INSTALLER_SUFFIX.size()));
    }
    std::error_code removed;
    if (version && *version <= running && std::filesystem::remove(path, removed)) {
      get_logger().info("Removed the installer of %s, which is installed already: %s",
                        update_feed::version_text(*version), path.string());
    } else {
      left = true;
    }
  });
  return left;
}

// Checking is on unless something turns it off: the policy wins over the setting, and a missing or
// non-boolean setting counts as on.
bool checking_enabled(const nlohmann::ordered_json& settings, bool turned_off_by_policy) {
  if (turned_off_by_policy) return false;
  if (!settings.is_object()) return true;
  const auto found = settings.find(SETTING_KEY);
  return found == settings.end() || !found->is_boolean() || found->get<bool>();
}

std::unique_ptr<StateStore> file_state_store(std::filesystem::path path) {
  return std::make_unique<FileStateStore>(std::move(path));
}

// The methods use the transport, store, verifier, clock and key source without testing them, so
// these must be set before a check or download starts.
UpdateChecker::UpdateChecker(Collaborators collaborators) : c_(std::move(collaborators)) {}

// Runs one check from start to finish on a local copy of the status and publishes it once, on
// whichever path it returns. The lock is not held during the exchanges, so `status` can be read
// meanwhile.
CheckOutcome UpdateChecker::check() {
  auto& log = get_logger();
  Status status = this->status();
  status.last_check = c_.now();
  status.detail.clear();

  const auto fetch = [&](std::string url, std::size_t limit) {
    platform::HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.repeatable = true;
    request.deadline_s = FEED_DEADLINE_S;
    // One byte more than allowed, so that a longer feed is refused as too large rather than
    // failing in the transport.
    request.max_body_bytes = limit + 1;
    return c_.transport->exchange(request);
  };
  // Ends a check that learned nothing. The caller is told `unavailable` even when the stored
  // status stays `ready`, and the new check time is published either way.
  const auto quiet = [&](const std::string& why) {
    log.info("No update information: %s", why);
    // A ready installer stays ready: a check that reached nothing says nothing about it.
    if (status.result != CheckResult::ready) {
      status.result = CheckResult::unavailable;
      status.detail = why;
    }
    set_status(status);
    return CheckOutcome{CheckResult::unavailable, std::nullopt};
  };

  const std::string url = update_feed::feed_url(c_.api_base);
  const platform::HttpResult feed = fetch(url, update_feed::MAX_FEED_BYTES);
  if (is_not_found(feed)) return quiet("no feed at " + url);
  if (const auto why = unusable(feed)) return quiet(*why);
  const platform::HttpResult signature =
      fetch(update_feed::signature_url(c_.api_base), update_feed::MAX_SIGNATURE_BYTES);
  const auto* signed_by = std::get_if<platform::HttpResponse>(&signature);
  // A feed without its signature is refused below, as the signature table says; only a failed
  // exchange is quiet.
  if (signed_by == nullptr) return quiet(*unusable(signature));
  const std::string signature_bytes = signed_by->status == 200 ? signed_by->body : std::string();

  update_feed::Context context;
  context.api_base = c_.api_base;
  context.running = c_.running;
  context.seen = c_.store->load();
  const std::string& feed_bytes = std::get<platform::HttpResponse>(feed).body;
  const update_feed::Verdict verdict = update_feed::check_feed(
      bytes_of(feed_bytes), bytes_of(signature_bytes), c_.trusted_keys(), context, *c_.verifier);
  if (verdict.outcome == update_feed::Outcome::refused) {
    log.warning(update_feed::REFUSAL_LOG_FORMAT, verdict.reason);
    status.result = CheckResult::refused;
    status.detail = verdict.reason;
    // Unlike a check that reached nothing, a refused feed also withdraws an installer that was
    // ready, since `verified_installer` needs the result, the feed and the path.
    status.feed.reset();
    status.installer.reset();
    status.running_below_minimum_safe = false;
    set_status(status);
    return CheckOutcome{CheckResult::refused, std::nullopt};
  }

  const update_feed::Feed& offered = *verdict.feed;
  const update_feed::SeenFeed seen = update_feed::seen_from(offered);
  if (!context.seen || context.seen->sequence != seen.sequence ||
      context.seen->version != seen.version) {
    try {
      c_.store->save(seen);
    } catch (const std::exception& error) {
      // The feed stands; the next start merely knows less about which feeds are old.
      log.exception("Could not keep the update feed's sequence: %s", error.what());
    }
  }
  if (verdict.outcome == update_feed::Outcome::up_to_date) {
    log.info("Update check: %s is the newest version", update_feed::version_text(offered.version));
    // An installer kept from before is the one that installed this version, or an older one.
    remove_kept_installers(c_.download_folder, {});
    // The new value is built in full before the assignment, so it can still read the old
    // `last_check`; the feed, installer and warning are dropped.
    status = Status{CheckResult::up_to_date, status.last_check, {}, {}, {}, false};
    set_status(status);
    return CheckOutcome{CheckResult::up_to_date, std::nullopt};
  }
  // Must be worked out before `status.feed` is overwritten below. The hash is compared as well as
  // the version, so an installer rebuilt under the same version is offered again.
  const bool same_ready = status.result == CheckResult::ready && status.feed &&
                          status.feed->version == offered.version &&
                          status.feed->installer_sha256 == offered.installer_sha256;
  log.info("Update check: %s is available (sequence %s)",
           update_feed::version_text(offered.version), offered.sequence);
  if (verdict.running_below_minimum_safe) {
    log.warning("This version is older than %s, the lowest version still considered safe",
                update_feed::version_text(offered.minimum_safe_version));
  }
  status.feed = offered;
  status.running_below_minimum_safe = verdict.running_below_minimum_safe;
  if (!same_ready) {
    status.result = CheckResult::offer;
    status.installer.reset();
  }
  set_status(status);
  return CheckOutcome{same_ready ? CheckResult::ready : CheckResult::offer, offered};
}

// Puts the installer of `feed` in the download folder and returns true only after setting the
// status to `ready`. A stall, an oversized body or a failed check sets the result to `refused`;
// other network or disk failures change only `detail`, so an offer stands and can be tried again.
bool UpdateChecker::download(const update_feed::Feed& feed) {
  auto& log = get_logger();
  const auto refuse = [&](const std::string& reason) {
    log.warning(update_feed::REFUSAL_LOG_FORMAT, reason);
    Status status = this->status();
    status.result = CheckResult::refused;
    status.detail = reason;
    status.installer.reset();
    set_status(status);
    return false;
  };

  const std::filesystem::path path = c_.download_folder / installer_file_name(feed.version);
  const auto ready = [&] {
    Status status = this->status();
    status.result = CheckResult::ready;
    status.detail.clear();
    status.feed = feed;
    status.installer = path;
    set_status(status);
    return true;
  };
  // A file of the right name is not enough: its content must pass the same check as a fresh
  // download. A match saves the exchange; anything else falls through and downloads again.
  if (const auto kept = read_file_bounded(path, feed.installer_size);
      kept && update_feed::check_download(feed, bytes_of(*kept), *c_.verifier) ==
                  update_feed::DownloadCheck::matches) {
    log.info("Update %s is already downloaded: %s", update_feed::version_text(feed.version),
             path.string());
    return ready();
  }

  platform::HttpRequest request;
  request.method = "GET";
  request.url = feed.installer_url;
  request.repeatable = true;
  request.deadline_s = DOWNLOAD_DEADLINE_S;
  // Exactly the stated size, so a longer body fails in the transport and is refused below, while a
  // shorter one is left to `check_download`.
  request.max_body_bytes = static_cast<std::size_t>(feed.installer_size);
  const platform::HttpResult result = c_.transport->exchange(request);
  if (const auto* failure = std::get_if<platform::HttpFailure>(&result)) {
    if (failure->timed_out) return refuse("its installer's download stalled or dripped");
    if (failure->kind == platform::failure_kind::RESPONSE_TOO_LARGE) {
      return refuse("its installer is larger than the feed says");
    }
    log.info("The update could not be downloaded: %s: %s", failure->kind, failure->text);
    Status status = this->status();
    status.detail = "the download failed: " + failure->text;
    set_status(status);
    return false;
  }
  const auto& response = std::get<platform::HttpResponse>(result);
  if (response.status != 200) {
    log.info("The update could not be downloaded: HTTP %s", response.status);
    Status status = this->status();
    status.detail = "the download failed: HTTP " + std::to_string(response.status);
    set_status(status);
    return false;
  }
  const auto check = update_feed::check_download(feed, bytes_of(response.body), *c_.verifier);
  if (check != update_feed::DownloadCheck::matches) {
    // `substr(4)` cuts the first four characters of the problem text so that it reads on from "its
    // installer's"; it would throw on a text shorter than that.
    return refuse("its installer's " + update_feed::download_problem(check).substr(4));
  }

  // Only a complete, verified file ever takes the installer's name: replace_file writes a
  // temporary file beside it and moves it into place.
  try {
    std::filesystem::create_directories(c_.download_folder);
    // Installers of earlier offers are of no more use.
    remove_kept_installers(c_.download_folder, path.filename());
    platform::remove_leftover_temporaries(path);
    platform::replace_file(path, response.body);
  } catch (const std::exception& error) {
    log.exception("Could not keep the downloaded update: %s", error.what());
    Status status = this->status();
    status.detail = std::string("the download could not be kept: ") + error.what();
    set_status(status);
    return false;
  }
  log.info("Update %s downloaded and verified: %s", update_feed::version_text(feed.version),
           path.string());
  return ready();
}

// Returns the installer's path only if the file on disk still matches the feed at this moment;
// otherwise it tries to delete the file, marks the update refused and returns nothing. Without a
// ready status it returns nothing and changes nothing.
std::optional<std::filesystem::path> UpdateChecker::verified_installer() {
  const Status now = status();
  if (now.result != CheckResult::ready || !now.installer || !now.feed) return std::nullopt;
  const auto bytes = read_file_bounded(*now.installer, now.feed->installer_size);
  // A file that cannot be read is given `wrong_size` only to reach the failing branch; the reason
  // below tells the two cases apart by `bytes`.
  const auto check = bytes ? update_feed::check_download(*now.feed, bytes_of(*bytes), *c_.verifier)
                           : update_feed::DownloadCheck::wrong_size;
  if (check == update_feed::DownloadCheck::matches) return now.installer;
  const std::string reason = bytes ? "its installer's " +
                                         update_feed::download_problem(check).substr(4) +
                                         " any more on disk"
                                   : "its installer is gone from " + now.installer->string();
  get_logger().warning(update_feed::REFUSAL_LOG_FORMAT, reason);
  std::error_code ignored;
  std::filesystem::remove(*now.installer, ignored);
  Status changed = now;
  changed.result = CheckResult::refused;
  changed.detail = reason;
  changed.installer.reset();
  set_status(changed);
  return std::nullopt;
}

// Returns a copy, so the caller can read it without the lock and later changes do not show in it.
Status UpdateChecker::status() const {
  std::lock_guard guard(lock_);
  return status_;
}

void UpdateChecker::set_status(Status status) {
  std::lock_guard guard(lock_);
  status_ = std::move(status);
}

std::string describe(const Status& status) {
  const std::string when =
      status.last_check ? " (checked " + utc_minutes(*status.last_check) + ")" : std::string();
  switch (status.result) {
    case CheckResult::not_checked:
      return "not checked yet";
    case CheckResult::unavailable:
      return "no update information" + when + (status.detail.empty() ? "" : ": " + status.detail);
    case CheckResult::up_to_date:
      return "up to date" + when;
    case CheckResult::offer:
      // Here `detail` is what a failed download left, as in "available, downloading (checked ...):
      // the download failed: HTTP 503".
      return (status.feed ? update_feed::version_text(status.feed->version) : std::string("?")) +
             " available, downloading" + when + (status.detail.empty() ? "" : ": " + status.detail);
    case CheckResult::refused:
      return "refused" + when + ": " + status.detail;
    case CheckResult::ready:
      return (status.feed ? update_feed::version_text(status.feed->version) : std::string("?")) +
             " ready to install" + when;
  }
  return {};
}

// Gives an empty line unless an installer is ready or the running version is below the safe
// minimum. `waiting` replaces the ready text and withdraws the restart.
WindowLine window_line(const Status& status, bool waiting) {
  WindowLine line;
  if (status.result == CheckResult::ready && status.feed) {
    line.text = waiting ? std::string(WAITING_TEXT) : ready_text(status.feed->version);
    line.restart_offered = !waiting;
  }
  if (status.running_below_minimum_safe && status.feed &&
      (status.result == CheckResult::ready || status.result == CheckResult::offer)) {
    // The warning goes in front of the ready text if there is one; for a mere offer it stands
    // alone, without a restart.
    line.text = below_minimum_safe_text(*status.feed) + (line.text.empty() ? "" : " " + line.text);
    line.warning = true;
  }
  return line;
}

std::string below_minimum_safe_text(const update_feed::Feed& feed) {
  return "This version of Skyloom (" + std::string(VERSION) +
         ") is no longer considered safe: please update to " +
         update_feed::version_text(feed.version) + ".";
}

}  // namespace corvane_skyloom::update_check
