#include "corvane_skyloom/platform/session_guard.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane_skyloom/platform/win32/handle.h"
#include "corvane_skyloom/platform/win32/system_message.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform {

namespace {

std::string system_text(const char* what, DWORD code) {
  return std::string(what) + ": [WinError " + std::to_string(code) + "] " +
         win32::system_message(code);
}

using win32::Handle;

// The TOKEN_USER of a process's token; empty when it cannot be read.
std::vector<BYTE> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  const Handle owned(token);
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<BYTE> user(needed);
  if (needed == 0 || !GetTokenInformation(token, TokenUser, user.data(), needed, &needed)) {
    return {};
  }
  return user;
}

PSID sid_of(const std::vector<BYTE>& user) {
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// Both fields are written and read whole: the id last, so a record with an id is complete.
struct PublishedRecord {
  volatile LONG receives_hand_overs;
  volatile LONG process_id;
};

// Whether `process_id` runs as `user` in this process's session: only such a process may be
// handed the foreground.
bool runs_here_as(DWORD process_id, const std::vector<BYTE>& user) {
  DWORD own_session = 0;
  DWORD its_session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &own_session) ||
      !ProcessIdToSessionId(process_id, &its_session) || its_session != own_session) {
    return false;
  }
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (process.get() == nullptr) return false;
  const std::vector<BYTE> its_user = token_user(process.get());
  return !its_user.empty() && EqualSid(sid_of(its_user), sid_of(user));
}

}  // namespace

struct SessionGuard::Impl {
  std::vector<BYTE> user;           // this process's TOKEN_USER
  std::wstring name;                // Local\<name>-<SID>
  HANDLE mutex = nullptr;           // owned by `owner` while the guard is held
  HANDLE let_go = nullptr;          // set by release(): `owner` releases the mutex and ends
  std::thread owner;                // the thread that owns the mutex
  HANDLE published = nullptr;       // the holder's record, while the guard is held
  PublishedRecord* view = nullptr;  // mapped from `published`
};

SessionGuard::SessionGuard(std::string name)
    : name_(std::move(name)), impl_(std::make_unique<Impl>()) {}

SessionGuard::~SessionGuard() {
  release();
}

GuardState SessionGuard::take() {
  Impl& impl = *impl_;
  if (impl.mutex != nullptr) return GuardState::taken;
  failure_reason_.clear();
  impl.user = token_user(GetCurrentProcess());
  wchar_t* sid_text = nullptr;
  if (impl.user.empty() || !ConvertSidToStringSidW(sid_of(impl.user), &sid_text)) {
    failure_reason_ = system_text("the user's SID", GetLastError());
    return GuardState::unavailable;
  }
  const std::wstring sid(sid_text);
  LocalFree(sid_text);
  // Local\ is this session's own namespace; the SID in the name gives every user of the session
  // a guard of their own; the user owns the objects and alone may open them.
  impl.name = L"Local\\" + win32::widen(name_) + L"-" + sid;
  const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    failure_reason_ = system_text("the guard's access list", GetLastError());
    return GuardState::unavailable;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE mutex =
      CreateMutexExW(&attributes, impl.name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
  if (mutex == nullptr) {
    // The name is taken by an object of another kind, or of someone who keeps this user out.
    failure_reason_ = system_text("CreateMutexEx", GetLastError());
    LocalFree(descriptor);
    return GuardState::unavailable;
  }
  // A mutex of this name made by another user of the session is not ours to trust.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR found = nullptr;
  if (GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &found) == ERROR_SUCCESS) {
    const bool ours = owner != nullptr && EqualSid(owner, sid_of(impl.user));
    LocalFree(found);
    if (!ours) {
      failure_reason_ = "the guard " + win32::narrow(impl.name) + " belongs to another user";
      CloseHandle(mutex);
      LocalFree(descriptor);
      return GuardState::unavailable;
    }
  }
  // A mutex belongs to the thread that waited for it, and that thread may take it again. A thread
  // of the guard's own owns it, so two guards of one process exclude each other and release()
  // may come from any thread.
  HANDLE let_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (let_go == nullptr) {
    failure_reason_ = system_text("CreateEvent", GetLastError());
    CloseHandle(mutex);
    LocalFree(descriptor);
    return GuardState::unavailable;
  }
  std::promise<std::pair<DWORD, DWORD>> outcome;
  auto waited_for = outcome.get_future();
  impl.owner = std::thread([mutex, let_go, outcome = std::move(outcome)]() mutable {
    const DWORD waited = WaitForSingleObject(mutex, 0);
    const bool owned = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    outcome.set_value({waited, GetLastError()});
    if (!owned) return;
    WaitForSingleObject(let_go, INFINITE);
    ReleaseMutex(mutex);
  });
  const auto [waited, code] = waited_for.get();
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    impl.owner.join();
    CloseHandle(let_go);
    CloseHandle(mutex);
    LocalFree(descriptor);
    if (waited == WAIT_TIMEOUT) return GuardState::held_by_another;
    failure_reason_ = system_text("WaitForSingleObject", code);
    return GuardState::unavailable;
  }
  impl.let_go = let_go;
  impl.mutex = mutex;
  // Without the record a later launch still hands over, only without the foreground.
  impl.published = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                      sizeof(PublishedRecord), (impl.name + L"-holder").c_str());
  if (impl.published != nullptr) {
    impl.view = static_cast<PublishedRecord*>(
        MapViewOfFile(impl.published, FILE_MAP_WRITE, 0, 0, sizeof(PublishedRecord)));
  }
  LocalFree(descriptor);
  return GuardState::taken;
}

void SessionGuard::publish(const GuardHolder& holder) {
  PublishedRecord* const view = impl_->view;
  if (view == nullptr) return;
  InterlockedExchange(&view->process_id, 0);
  InterlockedExchange(&view->receives_hand_overs, holder.receives_hand_overs ? 1 : 0);
  InterlockedExchange(&view->process_id, static_cast<LONG>(holder.process_id));
}

std::optional<GuardHolder> SessionGuard::holder() const {
  const Impl& impl = *impl_;
  if (impl.name.empty() || impl.user.empty()) return std::nullopt;
  const Handle published(OpenFileMappingW(FILE_MAP_READ, FALSE, (impl.name + L"-holder").c_str()));
  if (published.get() == nullptr) return std::nullopt;
  const auto* view = static_cast<const PublishedRecord*>(
      MapViewOfFile(published.get(), FILE_MAP_READ, 0, 0, sizeof(PublishedRecord)));
  if (view == nullptr) return std::nullopt;
  GuardHolder holder;
  holder.process_id = static_cast<std::uint32_t>(view->process_id);
  holder.receives_hand_overs = view->receives_hand_overs != 0;
  UnmapViewOfFile(view);
  if (holder.process_id == 0 || !runs_here_as(holder.process_id, impl.user)) return std::nullopt;
  return holder;
}

void SessionGuard::release() noexcept {
  Impl& impl = *impl_;
  if (impl.view != nullptr) {
    InterlockedExchange(&impl.view->process_id, 0);
    UnmapViewOfFile(impl.view);
    impl.view = nullptr;
  }
  if (impl.published != nullptr) CloseHandle(std::exchange(impl.published, nullptr));
  if (impl.owner.joinable()) {
    SetEvent(impl.let_go);
    impl.owner.join();
  }
  if (impl.let_go != nullptr) CloseHandle(std::exchange(impl.let_go, nullptr));
  if (impl.mutex != nullptr) CloseHandle(std::exchange(impl.mutex, nullptr));
}

std::uint32_t own_process_id() {
  return GetCurrentProcessId();
}

void allow_foreground_to(std::uint32_t process_id) {
  AllowSetForegroundWindow(process_id);
}

}  // namespace corvane_skyloom::platform
