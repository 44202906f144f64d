// Captures what the program's "skyloom" logger writes while a test runs.
//
//   skyloom_test::LogCapture log;
//   ... code under test ...
//   EXPECT_THAT(log.lines(), Contains("WARNING SimConnect read failed: boom"));
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "corvane_skyloom/logging_setup.h"

namespace skyloom_test {

class LogCapture {
 public:
  // Sets the process-wide logger up (its file in a private folder) if that has not happened yet,
  // and attaches a capturing output to it until destruction.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each record as "LEVEL message" after redaction ("INFO API base: https://...").
  std::vector<std::string> lines() const;
  // Each record's trace ("" when it has none), in the same order.
  std::vector<std::string> traces() const;
  // Every record as the file would hold it (time stamp, padded level, message, trace).
  std::string text() const;
  void clear();

 private:
  struct State {
    mutable std::mutex lock;
    std::vector<corvane_skyloom::logging_setup::LogRecord> records;
  };
  class Output;
  std::shared_ptr<State> state_;
  const corvane_skyloom::logging_setup::LogOutput* output_ = nullptr;
};

}  // namespace skyloom_test
