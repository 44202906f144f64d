#include "corvane_skyloom/ui/message_box.h"

#include "corvane_skyloom/platform/unique_handle.h"

namespace corvane_skyloom::ui {
namespace {

// The executable's manifest that asks for the common controls' version 6 (resources/skyloom.rc.in).
constexpr WORD COMMON_CONTROLS_MANIFEST = 101;

using ActivationContext = platform::Unique<HANDLE, ReleaseActCtx>;

// The context of that manifest; empty in a program without it (the tests), which then shows the
// plain look.
ActivationContext common_controls_context() {
  ACTCTXW request{};
  request.cbSize = sizeof(request);
  request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.hModule = GetModuleHandleW(nullptr);
  request.lpResourceName = MAKEINTRESOURCEW(COMMON_CONTROLS_MANIFEST);
  const HANDLE context = CreateActCtxW(&request);
  return ActivationContext(context == INVALID_HANDLE_VALUE ? nullptr : context);
}

}  // namespace

int message_box(HWND owner, const std::wstring& text, const std::wstring& title, UINT flags) {
  const ActivationContext context = common_controls_context();
  ULONG_PTR cookie = 0;
  const bool active = context && ActivateActCtx(context.get(), &cookie);
  const int answer = MessageBoxW(owner, text.c_str(), title.c_str(), flags);
  if (active) DeactivateActCtx(0, cookie);
  return answer;
}

}  // namespace corvane_skyloom::ui
