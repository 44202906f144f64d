// The interface loop: work posted from other threads runs on the interface thread in order,
// delayed work after its delay, failures are logged and the loop goes on, and nothing runs or
// leaks once the loop is closed.
#include "corvane_skyloom/ui/ui_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using corvane_skyloom::ui::UiLoop;

// Runs the calling thread's message loop until the loop is asked to end.
void pump() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

TEST(UiLoop, WorkFromOtherThreadsRunsOnTheInterfaceThreadInOrder) {
  auto loop = UiLoop::create();
  const DWORD ui_thread = GetCurrentThreadId();
  std::vector<int> seen;
  std::atomic<bool> wrong_thread{false};
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) {
      loop->post([&, i] {
        if (GetCurrentThreadId() != ui_thread) wrong_thread = true;
        seen.push_back(i);
      });
    }
    loop->post([&] { loop->request_quit(); });
  });
  pump();
  poster.join();
  EXPECT_FALSE(wrong_thread);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  loop->close();
}

TEST(UiLoop, DelayedWorkRunsAfterImmediateWorkWhicheverThreadAsks) {
  auto loop = UiLoop::create();
  std::vector<std::string> order;
  loop->post_after(60, [&] { order.push_back("later"); });
  std::thread([&] {
    loop->post_after(30, [&] { order.push_back("soon"); });
    loop->post_after(0, [&] { order.push_back("now"); });
  }).join();
  loop->post_after(120, [&] { loop->request_quit(); });
  pump();
  EXPECT_THAT(order, ::testing::ElementsAre("now", "soon", "later"));
  loop->close();
}

TEST(UiLoop, AFailingTaskIsLoggedAndTheLoopGoesOn) {
  skyloom_test::LogCapture log;
  auto loop = UiLoop::create();
  bool after = false;
  loop->post([] { throw std::runtime_error("broken view"); });
  loop->post([&] { after = true; });
  loop->post([&] { loop->request_quit(); });
  pump();
  EXPECT_TRUE(after);
  EXPECT_THAT(log.lines(),
              ::testing::Contains("ERROR Unexpected error in a posted task: broken view"));
  loop->close();
}

TEST(UiLoop, NothingRunsOrLeaksAfterClose) {
  auto loop = UiLoop::create();
  auto witness = std::make_shared<int>(0);
  bool ran = false;
  loop->post([witness, &ran] { ran = true; });
  loop->post_after(10, [witness, &ran] { ran = true; });
  EXPECT_EQ(witness.use_count(), 3);
  loop->close();
  EXPECT_EQ(witness.use_count(), 1) << "pending work is destroyed at close";

  // Posted after the close, from this thread and another: dropped and destroyed at once.
  loop->post([witness, &ran] { ran = true; });
  std::thread([&] { loop->post_after(5, [witness, &ran] { ran = true; }); }).join();
  EXPECT_EQ(witness.use_count(), 1);

  // A message already in the queue finds nothing to run.
  const UINT_PTR timer = SetTimer(nullptr, 0, 50, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER && message.hwnd == nullptr) break;
    DispatchMessageW(&message);
  }
  KillTimer(nullptr, timer);
  EXPECT_FALSE(ran);
}

}  // namespace
