// The toolkit's own subclassing: procedures run last-added first, each hands on with call_next
// down to the control's own procedure, a message sent from inside the chain runs the whole chain
// again without losing the outer one's place, and the chain ends with the control's WM_NCDESTROY.
#include "corvane_skyloom/ui/subclass.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using corvane_skyloom::ui::add_subclass;
using corvane_skyloom::ui::call_next;

constexpr UINT PROBE = WM_APP + 10;
constexpr UINT NESTED = WM_APP + 11;

// What the procedures saw, in order: kept with the control, as the program's procedures keep
// their state (they are plain functions).
struct Seen {
  std::wstring trace;
  WNDPROC own = nullptr;  // the control's procedure before the test's own went in front
};
constexpr wchar_t SEEN[] = L"SkyloomTestSeen";

Seen& seen(HWND window) {
  return *static_cast<Seen*>(GetPropW(window, SEEN));
}

LRESULT outer(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == PROBE) seen(window).trace += L"outer>";
  if (message == NESTED) {
    seen(window).trace += L"outer(nested)>";
    // Sent from inside the chain: goes through every procedure again, then this one goes on.
    SendMessageW(window, PROBE, 0, 0);
    seen(window).trace += L"|";
  }
  if (message == WM_NCDESTROY) seen(window).trace += L"outer-destroyed>";
  return call_next(window, message, wparam, lparam);
}

LRESULT inner(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == PROBE) {
    seen(window).trace += L"inner>";
    return call_next(window, message, wparam, lparam) + 1;
  }
  if (message == NESTED) seen(window).trace += L"inner(nested)>";
  if (message == WM_NCDESTROY) seen(window).trace += L"inner-destroyed>";
  return call_next(window, message, wparam, lparam);
}

// The control's own procedure, reached after the chain.
LRESULT CALLBACK own_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == PROBE) {
    seen(window).trace += L"own";
    return 40;
  }
  return CallWindowProcW(seen(window).own, window, message, wparam, lparam);
}

class Subclass : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(control_, nullptr);
    ASSERT_TRUE(SetPropW(control_, SEEN, &seen_));
    seen_.own = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(control_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&own_procedure)));
    ASSERT_TRUE(add_subclass(control_, &inner));
    ASSERT_TRUE(add_subclass(control_, &outer));
  }
  void TearDown() override {
    if (IsWindow(control_)) DestroyWindow(control_);
  }
  Seen seen_;
  HWND control_ = nullptr;
};

TEST_F(Subclass, TheLastAddedRunsFirstAndEachHandsOnToTheControlsOwn) {
  EXPECT_EQ(SendMessageW(control_, PROBE, 0, 0), 41);
  EXPECT_EQ(seen_.trace, L"outer>inner>own");
}

TEST_F(Subclass, AMessageSentFromInsideTheChainRunsItAgainAndTheOuterOneGoesOn) {
  SendMessageW(control_, NESTED, 0, 0);
  EXPECT_EQ(seen_.trace, L"outer(nested)>outer>inner>own|inner(nested)>");
}

TEST_F(Subclass, TheChainEndsWithTheControlsLastMessage) {
  ASSERT_TRUE(DestroyWindow(control_));
  EXPECT_EQ(seen_.trace, L"outer-destroyed>inner-destroyed>");
  EXPECT_FALSE(IsWindow(control_));
}

LRESULT throwing(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == PROBE) throw std::runtime_error("a failing procedure");
  return call_next(window, message, wparam, lparam);
}

TEST_F(Subclass, AProcedureThatThrowsLeavesTheAnswerToTheControlsOwn) {
  ASSERT_TRUE(add_subclass(control_, &throwing));
  EXPECT_EQ(SendMessageW(control_, PROBE, 0, 0), 40);
  EXPECT_EQ(seen_.trace, L"own");
  // The chain is whole afterwards.
  seen_.trace.clear();
  EXPECT_EQ(SendMessageW(control_, NESTED, 0, 0), 0);
  EXPECT_EQ(seen_.trace, L"outer(nested)>own|inner(nested)>");
}

LRESULT throwing_afterwards(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const LRESULT result = call_next(window, message, wparam, lparam);
  if (message == PROBE) throw std::runtime_error("failed after handing the message on");
  return result;
}

TEST_F(Subclass, AProcedureThatThrowsAfterHandingOnDoesNotGiveTheMessageToTheControlTwice) {
  // A second BN_CLICKED or WM_NCDESTROY would act twice.
  ASSERT_TRUE(add_subclass(control_, &throwing_afterwards));
  SendMessageW(control_, PROBE, 0, 0);
  EXPECT_EQ(seen_.trace, L"outer>inner>own");
  // A message sent while the failing one is inside the chain keeps its own account.
  seen_.trace.clear();
  EXPECT_EQ(SendMessageW(control_, NESTED, 0, 0), 0);
  EXPECT_EQ(seen_.trace, L"outer(nested)>outer>inner>own|inner(nested)>");
}

constexpr UINT CLOSE_FROM_INSIDE = WM_APP + 12;

// Destroys its own control while handling a message, as a button whose click closes its window
// does, and then goes on through the chain.
LRESULT closing(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == CLOSE_FROM_INSIDE) {
    Seen& s = seen(window);
    DestroyWindow(window);
    s.trace += L"closed>";
    return call_next(window, message, wparam, lparam) + 1;
  }
  return call_next(window, message, wparam, lparam);
}

TEST_F(Subclass, AControlDestroyedFromInsideItsChainEndsItOnlyAfterwards) {
  ASSERT_TRUE(add_subclass(control_, &closing));
  // The chain outlives the destruction until this message has left it; past the end, the
  // procedures below have nothing more to hand the message to.
  EXPECT_EQ(SendMessageW(control_, CLOSE_FROM_INSIDE, 0, 0), 1);
  EXPECT_EQ(seen_.trace, L"outer-destroyed>inner-destroyed>closed>");
  EXPECT_FALSE(IsWindow(control_));
}

TEST(SubclassRefused, AWindowOfNoOneIsNotSubclassed) {
  EXPECT_FALSE(add_subclass(nullptr, &inner));
}

}  // namespace
