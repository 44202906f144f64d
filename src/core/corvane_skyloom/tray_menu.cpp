/*
 * Builds the tray menu and its icon options, and decides when a completed flight earns a
 * notification. Menu callbacks are wrapped so that a click either queues its task through `post`
 * or runs it in place. For notifications, `landing_notification` turns one snapshot into text or
 * nothing without keeping state, and `LandingNotifier` remembers the last flight shown so that
 * repeated snapshots stay silent.
 */
#include "corvane_skyloom/tray_menu.h"

#include <utility>

#include "corvane_skyloom/diagnostics.h"
#include "corvane_skyloom/landing_view.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/tray_image.h"

namespace corvane_skyloom::tray_menu {
namespace {

// An action that only posts `task` to the interface loop.
std::function<void()> posted(const Actions& actions, std::function<void()> task) {
  // Both functions are copied into the closure, so the item does not depend on the `Actions` it
  // was built from; an unset one makes the click do nothing.
  return [post = actions.post, task = std::move(task)] {
    if (post && task) post(task);
  };
}

std::function<void()> direct(std::function<void()> task) {
  return [task = std::move(task)] {
    if (task) task();
  };
}

}  // namespace

std::vector<platform::TrayMenuItem> build(const Actions& actions) {
  return {
      {std::string(OPEN_APP), posted(actions, actions.show_window), true},
      {std::string(OPEN_CORVANE), direct(actions.open_corvane), false},
      {std::string(DIAGNOSTICS), posted(actions, actions.open_diagnostics), false},
      {std::string(SETTINGS), posted(actions, actions.open_settings), false},
      {std::string(CHECK_FOR_UPDATES), posted(actions, actions.check_for_updates), false},
      {std::string(RESTART_TO_UPDATE), posted(actions, actions.restart_to_update), false},
      {std::string(EXIT), direct(actions.quit), false},
  };
}

platform::TrayIconOptions icon_options(const Actions& actions) {
  platform::TrayIconOptions options;
  options.name = std::string(ICON_NAME);
  options.tooltip = std::string(TOOLTIP);
  options.image = [](int pixels) { return tray_image::draw(pixels); };
  options.menu = build(actions);
  options.log = &get_logger();
  return options;
}

std::optional<Notification> landing_notification(const Snapshot& snapshot) {
  if (!snapshot.completed_flight || snapshot.completed_flight->empty()) return std::nullopt;
  Notification note;
  note.title = "Flight Complete \xE2\x80\x94 " + *snapshot.completed_flight;
  // The report is tried first, so it wins even while `landing_frames` is still set.
  if (const logbook::Entry* landing = completed_landing(snapshot)) {
    note.text = landing_view::notification_text(landing->report);
    return note;
  }
  // The landing's report is a few seconds away (the frames run on after the contact).
  if (snapshot.landing_frames) return std::nullopt;
  if (!landing_verified(snapshot.landing_rate_fpm)) {
    note.text = "Landing could not be verified";
    return note;
  }
  note.text = "Landing verified";
  if (const auto rate = diagnostics::whole_fpm(*snapshot.landing_rate_fpm)) {
    note.text += "\nLanding rate: " + std::to_string(*rate) + " fpm";
  }
  return note;
}

// Stricter than `observe`: a rate that arrives after the flight was shown makes this false, though
// `observe` then stays silent.
bool LandingNotifier::alike(const Snapshot& before, const Snapshot& after) {
  return before.completed_flight == after.completed_flight &&
         before.landing_rate_fpm == after.landing_rate_fpm &&
         before.landing_frames == after.landing_frames &&
         before.landing_flight == after.landing_flight && before.landing == after.landing;
}

std::optional<Notification> LandingNotifier::observe(const Snapshot& snapshot) {
  auto note = landing_notification(snapshot);
  if (!note) {
    // Waiting for the landing's report is not the end of the completion.
    if (!snapshot.landing_frames) shown_.reset();
    return std::nullopt;
  }
  // The reset above is what lets the same id be announced again, after a snapshot that gives no
  // note and is not waiting for frames. While the id stays, a later change of rate or report
  // brings no second note.
  if (shown_ == snapshot.completed_flight) return std::nullopt;
  shown_ = snapshot.completed_flight;
  return note;
}

}  // namespace corvane_skyloom::tray_menu
