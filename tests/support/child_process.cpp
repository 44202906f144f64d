#include "support/child_process.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include "corvane_skyloom/platform/win32/unicode.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace skyloom_test {

#ifdef _WIN32

namespace {
HANDLE as_handle(long long id) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(id));
}
}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
  // Simple quoting is enough for the arguments tests pass (no quotes or trailing backslashes).
  std::wstring command = L"\"" + program.wstring() + L"\"";
  for (const auto& arg : args)
    command += L" \"" + corvane_skyloom::platform::win32::widen(arg) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // Wine now and then refuses a start while others are starting (error 1359); try a few times.
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt > 0) Sleep(100);
    started = CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info) != FALSE;
  }
  if (!started) {
    throw std::runtime_error("cannot start " + program.string() + ": error " +
                             std::to_string(GetLastError()));
  }
  CloseHandle(info.hThread);
  id_ = static_cast<long long>(reinterpret_cast<intptr_t>(info.hProcess));
}

ChildProcess::~ChildProcess() {
  if (id_ == -1) return;
  if (!finished_) {
    TerminateProcess(as_handle(id_), 99);
    WaitForSingleObject(as_handle(id_), INFINITE);
  }
  CloseHandle(as_handle(id_));
}

int ChildProcess::wait() {
  if (!finished_) {
    WaitForSingleObject(as_handle(id_), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(as_handle(id_), &code);
    status_ = static_cast<int>(code);
    finished_ = true;
  }
  return status_;
}

#else

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    throw std::runtime_error("cannot start " + program.string() + ": error " +
                             std::to_string(error));
  }
  id_ = pid;
}

ChildProcess::~ChildProcess() {
  if (id_ == -1 || finished_) return;
  kill(static_cast<pid_t>(id_), SIGKILL);
  int status = 0;
  waitpid(static_cast<pid_t>(id_), &status, 0);
}

int ChildProcess::wait() {
  if (!finished_) {
    int status = 0;
    while (waitpid(static_cast<pid_t>(id_), &status, 0) < 0) {
      if (errno != EINTR) break;
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    finished_ = true;
  }
  return status_;
}

#endif

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, -1)), finished_(other.finished_), status_(other.status_) {}

}  // namespace skyloom_test
