// The landing and logbook windows under a virtual display: the landing window shows the report's
// figures and tells a screen reader each chart's text equivalent; the logbook window lists the
// newest landing first, and pressing one opens its landing window.
#include "corvane_skyloom/ui/landing_window.h"

#include <gtest/gtest.h>

#include <oleacc.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "corvane_skyloom/logbook.h"
#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/ui/logbook_window.h"
#include "corvane_skyloom/ui/ui_loop.h"
#include "support/desktop.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using corvane_skyloom::landing::Outcome;
using corvane_skyloom::landing::Report;
using corvane_skyloom::landing::Side;
using corvane_skyloom::landing_view::ChartFrame;
using corvane_skyloom::ui::FormWindow;
using corvane_skyloom::ui::LandingWindow;
using corvane_skyloom::ui::LogbookWindow;
using corvane_skyloom::ui::Toolkit;
using corvane_skyloom::ui::UiLoop;

// EnumChildWindows goes through descendants at every depth, so controls nested inside other
// controls are found too.
std::vector<HWND> children(HWND window) {
  std::vector<HWND> found;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM param) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(param)->push_back(child);
        // FALSE would stop the enumeration after the first child.
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// What a screen reader is told of each control with `role`, in creation order.
std::vector<std::string> announced(HWND window, long role) {
  std::vector<std::string> names;
  for (const HWND child : children(window)) {
    const auto said = FormWindow::announcement(child);
    // A control without an announcement is skipped, so an index into the result counts only the
    // controls of this role.
    if (said && said->role == role) names.push_back(said->name);
  }
  return names;
}

// Looks only at the calling thread's windows, so the same class open on another thread or in
// another process does not count.
std::vector<HWND> top_windows_of_class(const wchar_t* cls) {
  struct Search {
    const wchar_t* cls;
    std::vector<HWND> found;
  } search{cls, {}};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        wchar_t name[64];
        GetClassNameW(window, name, 64);
        // The match is exact and case-sensitive, and a hidden window of the class is left out.
        if (wcscmp(name, s->cls) == 0 && IsWindowVisible(window)) s->found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

Report bounced_landing() {
  Report r;
  r.outcome = Outcome::landed;
  r.verified_rate_fpm = -142;
  r.contact_s = 100;
  r.sink_rate_fpm = -150;
  r.peak_g = 1.32;
  r.bounces = {{100.4, 101.0, 2.0}};
  r.crosswind_kt = 8;
  r.crosswind_from = Side::left;
  return r;
}

// 201 frames, 0.1 s apart, from t = -15 to t = 5. Counting in whole numbers makes i == 0 fall
// exactly on the contact, which a running sum of 0.1 would not promise.
std::vector<ChartFrame> frames() {
  std::vector<ChartFrame> out;
  for (int i = -150; i <= 50; ++i) {
    const float t = static_cast<float>(i) / 10;
    // Falling 650 a minute is about 10.8 a second, hence the factor 11: at i = -150 the third
    // value is 165, and it reaches 0 at i = 0. The single 1.32 there equals the report's peak_g.
    out.push_back(
        {t, t < 0 ? -650.0f : 0.0f, t < 0 ? -t * 11 : 0.0f, i == 0 ? 1.32f : 1.0f, i >= 0});
  }
  return out;
}

class LandingWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!skyloom_test::desktop_available()) GTEST_SKIP() << skyloom_test::NO_DESKTOP;
    loop_ = UiLoop::create();
    toolkit_ = std::make_unique<Toolkit>(loop_);
  }
  void TearDown() override {
    // A skipped SetUp returns before the loop is made, and TearDown still runs.
    if (!loop_) return;
    // Closing first destroys the work still pending while the toolkit exists.
    loop_->close();
    toolkit_.reset();
  }
  std::shared_ptr<UiLoop> loop_;
  std::unique_ptr<Toolkit> toolkit_;
  skyloom_test::LogCapture log_;
};

TEST_F(LandingWindowTest, FiguresAndChartsForAScreenReader) {
  const Report report = bounced_landing();
  const auto window = LandingWindow::open_new(*toolkit_, nullptr, "CRVN-5E0C7", report, frames());
  // The expected texts come from the same report and frames the window was given, so the test
  // follows a change of wording by itself.
  const auto view = corvane_skyloom::landing_view::landing_view(report, frames());
  EXPECT_EQ(announced(window->hwnd(), ROLE_SYSTEM_GRAPHIC), view.chart_texts);
  const auto texts = announced(window->hwnd(), ROLE_SYSTEM_STATICTEXT);
  for (const auto& row : view.figures) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), row.label), texts.end()) << row.label;
    EXPECT_NE(std::find(texts.begin(), texts.end(), row.value), texts.end()) << row.value;
  }
  // SendMessageW to a window of this thread returns only once the message is handled, so the next
  // line needs no message loop.
  SendMessageW(window->hwnd(), WM_CLOSE, 0, 0);
  EXPECT_FALSE(window->alive());
}

TEST_F(LandingWindowTest, LogbookListsNewestFirstAndOpensALanding) {
  namespace logbook = corvane_skyloom::logbook;
  skyloom_test::TempDir dir;
  // Declared after the temporary directory, so this reference to the book is released before the
  // directory goes.
  auto book = std::make_shared<logbook::Logbook>(dir.path() / "landings.logbook");
  logbook::Entry older{1'797'000'000, "Cessna 172", "EGLL", bounced_landing(), frames()};
  logbook::Entry newer = older;
  // One hour later, yet appended second: the order expected below is the reverse of the order of
  // appending.
  newer.landed_at_unix_s += 3600;
  newer.aircraft = "Airbus A320neo";
  ASSERT_TRUE(book->append(older));
  ASSERT_TRUE(book->append(newer));

  const auto window = LogbookWindow::open_new(*toolkit_, nullptr, book);
  const auto buttons = announced(window->hwnd(), ROLE_SYSTEM_PUSHBUTTON);
  // Fatal on failure, because the lines below index into the list: the export button plus one for
  // each landing.
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(buttons[0], std::string(LogbookWindow::EXPORT));
  EXPECT_EQ(buttons[1], logbook::list_text(logbook::stored_form(newer)));
  EXPECT_EQ(buttons[2], logbook::list_text(logbook::stored_form(older)));

  // With none open beforehand, the one found after the click must come from it.
  EXPECT_TRUE(top_windows_of_class(L"CorvaneSkyloomLanding").empty());
  for (const HWND child : children(window->hwnd())) {
    const auto said = FormWindow::announcement(child);
    // The two entries differ in aircraft and time, and the name picks the older one. The click is
    // handled before SendMessageW returns, so the new window can be looked up straight away.
    if (said && said->name == buttons[2]) SendMessageW(child, BM_CLICK, 0, 0);
  }
  const auto opened = top_windows_of_class(L"CorvaneSkyloomLanding");
  ASSERT_EQ(opened.size(), 1u);
  const auto graphics = announced(opened[0], ROLE_SYSTEM_GRAPHIC);
  EXPECT_EQ(graphics.size(), 3u);
  // The test holds only a handle to this window, so it closes it by message, before TearDown
  // closes the loop.
  SendMessageW(opened[0], WM_CLOSE, 0, 0);
  SendMessageW(window->hwnd(), WM_CLOSE, 0, 0);
}

}  // namespace
