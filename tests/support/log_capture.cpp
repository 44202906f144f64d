#include "support/log_capture.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "corvane_skyloom/text.h"
#include "support/test_support.h"

namespace skyloom_test {

namespace logging = corvane_skyloom::logging_setup;

class LogCapture::Output final : public logging::LogOutput {
 public:
  explicit Output(std::shared_ptr<State> state) : state_(std::move(state)) {}

 protected:
  void write(const logging::LogRecord& record) override {
    std::lock_guard guard(state_->lock);
    state_->records.push_back(record);
  }

 private:
  std::shared_ptr<State> state_;
};

namespace {

logging::Logger& program_logger() {
  // The first set-up puts skyloom.log in a private folder that lives as long as the process
  // (threads may still log while it ends); the folder is removed at exit where the system allows.
  static TempDir* home = new TempDir();
  static std::once_flag once;
  std::call_once(once, [] {
    ScopedEnv appdata("APPDATA", corvane_skyloom::text::path_to_utf8(home->path()));
    logging::get_logger();
    // The log is still open at exit: each entry is removed once (see remove_tree).
    std::atexit([] { remove_tree(home->path()); });
  });
  return logging::get_logger();
}

}  // namespace

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto output = std::make_unique<Output>(state_);
  output_ = output.get();
  program_logger().add_output(std::move(output));
}

LogCapture::~LogCapture() {
  program_logger().remove_output(output_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard guard(state_->lock);
  std::vector<std::string> out;
  for (const auto& record : state_->records) {
    out.push_back(std::string(logging::level_name(record.level)) + " " + record.message);
  }
  return out;
}

std::vector<std::string> LogCapture::traces() const {
  std::lock_guard guard(state_->lock);
  std::vector<std::string> out;
  for (const auto& record : state_->records)
    out.push_back(record.trace);
  return out;
}

std::string LogCapture::text() const {
  std::lock_guard guard(state_->lock);
  std::string out;
  for (const auto& record : state_->records)
    out += logging::format_record(record) + "\n";
  return out;
}

void LogCapture::clear() {
  std::lock_guard guard(state_->lock);
  state_->records.clear();
}

}  // namespace skyloom_test
