// Standard error as an output: present when the process has it, absent when it has none.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_skyloom/logging_setup.h"
#include "support/test_support.h"

namespace logging = corvane_skyloom::logging_setup;

namespace {

// Runs `body` in a child process and returns its exit status.
template <typename Body>
int in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    // _exit skips the exit handlers and stdio flushing inherited from the test runner, so buffered
    // output is not written twice.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so a crash in `body` fails the callers' check for 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(LoggerStreams, WithoutStandardErrorOnlyTheFileGetsEachRecordOnce) {
  skyloom_test::ScopedDataHome home;
  ASSERT_EQ(in_child([] {
              close(STDERR_FILENO);
              logging::get_logger().warning("Heartbeat deferred: %s", "crvn_dev_abcdefgh");
            }),
            0);
  const std::string text = skyloom_test::read_file(home.data_dir() / "logs" / "skyloom.log");
  // The literal is split because \xA6 would otherwise take the hex digit "e" of "efgh" into its
  // escape.
  EXPECT_THAT(text, ::testing::EndsWith("  WARNING  Heartbeat deferred: crvn_dev_\xE2\x80\xA6"
                                        "efgh\n"));
  // First and last position agree only if the word occurs once; the check above rules out its
  // absence.
  EXPECT_EQ(text.find("Heartbeat"), text.rfind("Heartbeat")) << "written once: " << text;
}

TEST(LoggerStreams, StandardErrorGetsTheSameMaskedLine) {
  skyloom_test::ScopedDataHome home;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(in_child([&] {
              dup2(pipe_fds[1], STDERR_FILENO);
              logging::get_logger().error("API %s %s returned 401", "GET", "/flight crvn_dev_zz99");
            }),
            0);
  // With the parent's write end still open, the read below would block if the child wrote nothing,
  // instead of returning 0.
  close(pipe_fds[1]);
  char buffer[512] = {};
  const auto got = read(pipe_fds[0], buffer, sizeof buffer - 1);
  close(pipe_fds[0]);
  ASSERT_GT(got, 0);
  const std::string err(buffer, static_cast<std::size_t>(got));
  const std::string file = skyloom_test::read_file(home.data_dir() / "logs" / "skyloom.log");
  EXPECT_EQ(err, file);
  EXPECT_THAT(err, ::testing::HasSubstr(
                       "  ERROR    API GET /flight crvn_dev_\xE2\x80\xA6zz99 returned 401\n"));
}
