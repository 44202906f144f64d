#include "corvane_skyloom/ui/subclass.h"

#include <cstddef>
#include <memory>
#include <vector>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/failure.h"

namespace corvane_skyloom::ui {
namespace {

// A control's chain, owned by the control from add_subclass to its WM_NCDESTROY. It is kept in the
// control's user data, which the system's control classes leave to the program: reading it costs
// nothing, where a window property is a round trip to the Wine server on every message.
struct Chain {
  WNDPROC original = nullptr;
  std::vector<SubclassProcedure> procedures;  // the last one runs first
  // How many procedures call_next still has below the one running now.
  std::size_t below = 0;
  // Messages of the control inside the chain now, and whether its WM_NCDESTROY has gone through:
  // a control destroyed from inside its own chain (a click that closes its window) ends the chain
  // only once the outer messages have left it.
  int running = 0;
  bool ended = false;
  // Set once the message now in the chain has reached the control's own procedure; each message
  // has its own flag, so a nested message leaves the outer one's as it found it.
  bool* reached_original = nullptr;
};

Chain* chain_of(HWND control) {
  return reinterpret_cast<Chain*>(GetWindowLongPtrW(control, GWLP_USERDATA));
}

// Runs the procedure at `depth` (counted from the bottom, 0 being the control's own) with
// call_next continuing below it; nested messages start again from the top and leave `below` as
// they found it.
LRESULT run(Chain& chain, std::size_t depth, HWND control, UINT message, WPARAM wparam,
            LPARAM lparam) {
  if (depth == 0) {
    if (chain.reached_original != nullptr) *chain.reached_original = true;
    return CallWindowProcW(chain.original, control, message, wparam, lparam);
  }
  struct Restore {
    Chain& chain;
    std::size_t below;
    ~Restore() { chain.below = below; }
  } restore{chain, chain.below};
  chain.below = depth - 1;
  return chain.procedures[depth - 1](control, message, wparam, lparam);
}

LRESULT CALLBACK chain_procedure(HWND control, UINT message, WPARAM wparam, LPARAM lparam) {
  Chain* chain = chain_of(control);
  if (chain == nullptr) return DefWindowProcW(control, message, wparam, lparam);
  ++chain->running;
  bool reached_original = false;
  bool* const outer_flag = chain->reached_original;
  chain->reached_original = &reached_original;
  // Nothing thrown may cross the system's frames: a failure is logged and the control's own
  // procedure answers instead, unless it already had the message (a second BN_CLICKED or
  // WM_NCDESTROY would act twice).
  LRESULT result = 0;
  const auto through_the_chain = [&] {
    result = run(*chain, chain->procedures.size(), control, message, wparam, lparam);
  };
  const bool completed = platform::run_guarded(get_logger(), through_the_chain,
                                               "Unexpected error in the interface: %s");
  chain->reached_original = outer_flag;
  if (!completed && !reached_original) {
    result = CallWindowProcW(chain->original, control, message, wparam, lparam);
  }
  if (message == WM_NCDESTROY) {
    // The control's last message: it gets its own procedure back, and the chain goes once no
    // message of the control is inside it any more.
    SetWindowLongPtrW(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(chain->original));
    SetWindowLongPtrW(control, GWLP_USERDATA, 0);
    chain->ended = true;
  }
  if (--chain->running == 0 && chain->ended) delete chain;
  return result;
}

}  // namespace

bool add_subclass(HWND control, SubclassProcedure procedure) {
  if (Chain* chain = chain_of(control)) {
    chain->procedures.push_back(procedure);
    return true;
  }
  if (!IsWindow(control)) return false;
  auto chain = std::make_unique<Chain>();
  chain->procedures.push_back(procedure);
  SetWindowLongPtrW(control, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(chain.get()));
  chain->original = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&chain_procedure)));
  if (chain->original == nullptr) {
    SetWindowLongPtrW(control, GWLP_USERDATA, 0);
    return false;
  }
  chain.release();  // owned by the control until its WM_NCDESTROY
  return true;
}

LRESULT call_next(HWND control, UINT message, WPARAM wparam, LPARAM lparam) {
  Chain* chain = chain_of(control);
  if (chain == nullptr) return DefWindowProcW(control, message, wparam, lparam);
  return run(*chain, chain->below, control, message, wparam, lparam);
}

}  // namespace corvane_skyloom::ui
