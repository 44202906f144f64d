/*
 * Checks the tray's menu, landing notices and icon through the values they return. The menu tests
 * hand recording callbacks to the menu builder, run each item's action and look at whether the
 * work ran at once or waited in a queue. The notice tests build snapshots by hand and pass them
 * either to the stateless text function or, in order, to a notifier that remembers what it has
 * announced, so there the sequence of calls matters. The image tests sample pixels of the drawn
 * icon at several sizes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "corvane_skyloom/tray_image.h"
#include "corvane_skyloom/tray_menu.h"

namespace {

using corvane_skyloom::Snapshot;
namespace tray_menu = corvane_skyloom::tray_menu;
namespace tray_image = corvane_skyloom::tray_image;

// Records which action ran and whether it ran directly or through the interface loop.
struct Recorder {
  std::vector<std::string> ran;
  // Tasks given to post are only held here; nothing runs until a test calls one, which is what
  // lets a test tell posted work from direct work.
  std::vector<std::function<void()>> queued;

  // The callbacks capture this recorder by pointer, so it must outlive each menu item and option
  // built from them, and must not be moved in between.
  tray_menu::Actions actions() {
    tray_menu::Actions a;
    a.post = [this](std::function<void()> task) { queued.push_back(std::move(task)); };
    a.show_window = [this] { ran.push_back("show_window"); };
    a.open_corvane = [this] { ran.push_back("open_corvane"); };
    a.open_diagnostics = [this] { ran.push_back("open_diagnostics"); };
    a.open_settings = [this] { ran.push_back("open_settings"); };
    a.check_for_updates = [this] { ran.push_back("check_for_updates"); };
    a.restart_to_update = [this] { ran.push_back("restart_to_update"); };
    a.quit = [this] { ran.push_back("quit"); };
    return a;
  }
};

// Two items run directly, "Open Corvane" and "Exit"; the other five must go through post. Only the
// first item is the default one.
TEST(TrayMenu, SevenItemsEachRunningWhereItBelongs) {
  const struct {
    std::string text;
    std::string action;
    bool posted;
    bool is_default;
  } expected[] = {
      {"Open Corvane Skyloom", "show_window", true, true},
      {"Open Corvane", "open_corvane", false, false},
      {"Diagnostics", "open_diagnostics", true, false},
      {"Settings", "open_settings", true, false},
      {"Check for updates", "check_for_updates", true, false},
      {"Restart to update", "restart_to_update", true, false},
      {"Exit", "quit", false, false},
  };
  Recorder recorder;
  const auto items = tray_menu::build(recorder.actions());
  // Stops the test on a mismatch, because the loop below uses the item's index to read the
  // expected table.
  ASSERT_EQ(items.size(), std::size(expected));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(expected[i].text);
    // Both lists are emptied for each item, so the checks below see this item's effect alone.
    recorder.ran.clear();
    recorder.queued.clear();
    EXPECT_EQ(items[i].text, expected[i].text);
    EXPECT_EQ(items[i].is_default, expected[i].is_default);
    items[i].action();
    if (expected[i].posted) {
      // Nothing runs on the tray's thread; the one queued task does the work.
      EXPECT_TRUE(recorder.ran.empty());
      // Must stop the test when the queue is empty: calling front() on an empty vector is
      // undefined.
      ASSERT_EQ(recorder.queued.size(), 1u);
      recorder.queued.front()();
    } else {
      EXPECT_TRUE(recorder.queued.empty());
    }
    // Comparing the whole list also catches an action that runs twice or brings a second one
    // along.
    EXPECT_EQ(recorder.ran, std::vector<std::string>{expected[i].action});
  }
}

TEST(TrayMenu, IconOptionsNameTooltipAndImage) {
  Recorder recorder;
  const auto options = tray_menu::icon_options(recorder.actions());
  EXPECT_EQ(options.name, "corvane-skyloom");
  EXPECT_EQ(options.tooltip, "Corvane Skyloom");
  EXPECT_EQ(options.menu.size(), 7u);
  const auto image = options.image(24);
  EXPECT_EQ(image.width, 24);
  EXPECT_EQ(image.height, 24);
}

// No callback is set here, post included, so an item has to cope with a missing queue as well as
// with a missing action.
TEST(TrayMenu, MissingActionsDoNothing) {
  const auto items = tray_menu::build(tray_menu::Actions{});
  for (const auto& item : items)
    EXPECT_NO_THROW(item.action()) << item.text;
}

Snapshot completed(std::optional<std::string> flight, std::optional<double> rate) {
  Snapshot s;
  s.completed_flight = std::move(flight);
  s.landing_rate_fpm = rate;
  return s;
}

// The rate is cut toward zero, not rounded: -612.7 gives -612, and -0.4 gives 0 without a minus
// sign. A rate that is present but not a number reads the same as no rate, while a missing or
// empty flight brings no notice at all.
TEST(LandingNotification, TitleAndTextFollowTheCompletionCard) {
  const std::string title = "Flight Complete \xE2\x80\x94 CRVN-AB12C";
  const struct {
    const char* name;
    Snapshot snapshot;
    std::optional<tray_menu::Notification> expected;
  } cases[] = {
      {"no flight", completed(std::nullopt, -100.0), std::nullopt},
      {"empty flight", completed("", -100.0), std::nullopt},
      {"no rate", completed("CRVN-AB12C", std::nullopt),
       tray_menu::Notification{title, "Landing could not be verified"}},
      {"rate toward zero", completed("CRVN-AB12C", -612.7),
       tray_menu::Notification{title, "Landing verified\nLanding rate: -612 fpm"}},
      {"small rate", completed("CRVN-AB12C", -0.4),
       tray_menu::Notification{title, "Landing verified\nLanding rate: 0 fpm"}},
      {"rate not a number", completed("CRVN-AB12C", std::numeric_limits<double>::quiet_NaN()),
       tray_menu::Notification{title, "Landing could not be verified"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray_menu::landing_notification(c.snapshot), c.expected);
  }
}

TEST(LandingNotification, OncePerCompletedFlight) {
  // Each step: the completed flight the snapshot reports, and whether a notification is due.
  const struct {
    std::optional<std::string> flight;
    bool due;
  } steps[] = {
      {std::nullopt, false},
      {"CRVN-AAAAA", true},
      {"CRVN-AAAAA", false},
      {"CRVN-AAAAA", false},
      {"CRVN-BBBBB", true},
      {std::nullopt, false},
      // A later flight with the same display id is a new completion.
      {"CRVN-BBBBB", true},
      {"", false},
      {"CRVN-CCCCC", true},
  };
  // One notifier serves all the steps, since each answer depends on the snapshots before it. The
  // step without a flight clears its memory, which is why CRVN-BBBBB is due a second time.
  tray_menu::LandingNotifier notifier;
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(index++);
    EXPECT_EQ(notifier.observe(completed(step.flight, -150.0)).has_value(), step.due);
  }
}

// The landing of CRVN-AB12C: -142 fpm verified, 1.32 G, one bounce.
corvane_skyloom::logbook::Entry landing_of_flight(std::optional<int> verified) {
  corvane_skyloom::logbook::Entry entry;
  entry.report.outcome = corvane_skyloom::landing::Outcome::landed;
  entry.report.verified_rate_fpm = verified;
  // Differs from the verified -142 on purpose: the rate in a notice then shows which of the two
  // figures it was made from.
  entry.report.vs_at_contact_fpm = -150.0;
  entry.report.peak_g = 1.32;
  entry.report.bounces.push_back({1.0, 1.6, 2.0});
  return entry;
}

TEST(LandingNotification, NamesTheLandingsFiguresOnceItsReportIsMade) {
  // The completion usually comes while the simulator's frames of the landing still come in: the
  // notice waits for the report, then comes once, with rate, G and bounces.
  const std::string title = "Flight Complete \xE2\x80\x94 CRVN-AB12C";
  // The bytes C2 B7 are the middle dot in UTF-8. The space after each escape matters, because a
  // hex escape would otherwise swallow the digits that follow it.
  const std::string figures = "-142 fpm \xC2\xB7 1.32 G \xC2\xB7 1 bounce";
  Snapshot frames_coming = completed("CRVN-AB12C", -142.0);
  // Marks the landing's frames as still arriving, which holds the notice back although flight and
  // rate are already known.
  frames_coming.landing_frames = true;
  Snapshot reported = completed("CRVN-AB12C", -142.0);
  reported.landing = landing_of_flight(-142);
  reported.landing_flight = "CRVN-AB12C";
  Snapshot other_flights = reported;
  other_flights.landing_flight = "CRVN-ZZZZZ";
  Snapshot not_verified = completed("CRVN-AB12C", std::nullopt);
  not_verified.landing = landing_of_flight(std::nullopt);
  not_verified.landing_flight = "CRVN-AB12C";

  const struct {
    const char* name;
    std::vector<Snapshot> snapshots;
    std::vector<std::optional<std::string>> texts;  // the notice each snapshot brings
  } cases[] = {
      {"report after the completion",
       {frames_coming, frames_coming, reported, reported},
       {std::nullopt, std::nullopt, "Landing verified\nLanding rate: " + figures, std::nullopt}},
      {"report with the completion", {reported}, {"Landing verified\nLanding rate: " + figures}},
      {"not verified, measured here",
       {not_verified},
       {"Landing could not be verified\nMeasured: -150 fpm \xC2\xB7 1.32 G \xC2\xB7 1 bounce"}},
      // Another flight's landing says nothing of this one: the service's rate alone.
      {"another flight's landing", {other_flights}, {"Landing verified\nLanding rate: -142 fpm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh notifier for each case; the cases share one flight id, so a kept one would stay
    // silent after the first notice.
    tray_menu::LandingNotifier notifier;
    for (std::size_t i = 0; i < c.snapshots.size(); ++i) {
      SCOPED_TRACE(i);
      const auto note = notifier.observe(c.snapshots[i]);
      // Has to stop the test on a mismatch, as the expected text is dereferenced below whenever a
      // notice came.
      ASSERT_EQ(note.has_value(), c.texts[i].has_value());
      if (!note) continue;
      EXPECT_EQ(note->title, title);
      EXPECT_EQ(note->text, *c.texts[i]);
    }
  }
  // The pump skips a snapshot alike the one before: the report's arrival is never alike.
  EXPECT_FALSE(tray_menu::LandingNotifier::alike(frames_coming, reported));
  // The two differ only in the flag for coming frames, and that alone must be enough to let the
  // snapshot through.
  EXPECT_FALSE(tray_menu::LandingNotifier::alike(completed("CRVN-AB12C", -142.0), frames_coming));
}

TEST(TrayImage, ArrowheadOnATileWithTransparentCorners) {
  for (const int size : {16, 20, 24, 32, 40, 48, 64}) {
    SCOPED_TRACE(size);
    const auto image = tray_image::draw(size);
    ASSERT_EQ(image.width, size);
    ASSERT_EQ(image.height, size);
    ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(size) * size * 4);
    const int last = size - 1;
    // The limit is a quarter of full opacity rather than 0, which leaves room for blended corner
    // edges at small sizes.
    for (const auto& [x, y] : {std::pair{0, 0}, {last, 0}, {0, last}, {last, last}}) {
      EXPECT_LT(tray_image::pixel(image, x, y).a, 64) << x << "," << y;
    }
    // Points of the original scaled: inside the arrowhead, in the notch, below it, beside it.
    const auto at = [&](double x, double y) {
      return tray_image::pixel(image, static_cast<int>(x * size / 64),
                               static_cast<int>(y * size / 64));
    };
    EXPECT_EQ(at(32, 21), tray_image::ARROW);
    EXPECT_EQ(at(32, 56), tray_image::BACKGROUND);
    EXPECT_EQ(at(52, 20), tray_image::BACKGROUND);
    EXPECT_EQ(at(4, 32), tray_image::BACKGROUND);
  }
}

TEST(TrayImage, FullSizeImageIsTheSymmetricArrowheadWithItsNotch) {
  const auto image = tray_image::draw();
  ASSERT_EQ(image.width, 64);
  EXPECT_EQ(tray_image::pixel(image, 0, 0).a, 0);
  EXPECT_EQ(tray_image::pixel(image, 63, 63).a, 0);
  EXPECT_EQ(tray_image::pixel(image, 32, 40), tray_image::BACKGROUND);  // the notch
  EXPECT_EQ(tray_image::pixel(image, 11, 43), tray_image::ARROW);       // left barb
  EXPECT_EQ(tray_image::pixel(image, 52, 43), tray_image::ARROW);       // right barb
  EXPECT_EQ(tray_image::pixel(image, 32, 5), tray_image::BACKGROUND);   // above the tip
  // Walks the left half only and compares column x with column 63 - x, so 0 pairs with 63 and 31
  // with 32.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 32; ++x) {
      ASSERT_EQ(tray_image::pixel(image, x, y), tray_image::pixel(image, 63 - x, y))
          << x << "," << y;
    }
  }
  // Every pixel is one of the two colours or a blend of them.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    ASSERT_GE(image.pixels[i + 2], tray_image::BACKGROUND.b);
    ASSERT_LE(image.pixels[i + 2], tray_image::ARROW.b);
  }
  EXPECT_THROW(tray_image::draw(0), std::invalid_argument);
}

}  // namespace
