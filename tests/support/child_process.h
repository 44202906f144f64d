// Starts another program (often the test executable itself, in a child mode) and waits for its
// exit status. The child inherits the environment and no handles.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace skyloom_test {

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  // A child still running is killed.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the end and returns the exit status (128 + the signal's number when killed by one).
  int wait();

 private:
  long long id_ = -1;  // pid, or the process handle on Windows
  bool finished_ = false;
  int status_ = -1;
};

}  // namespace skyloom_test
