#include "corvane_skyloom/ui/accessible.h"

#include <oleacc.h>

#include <algorithm>
#include <atomic>

namespace corvane_skyloom::ui {

namespace {

bool is_self(const VARIANT& child) {
  return child.vt == VT_I4 && child.lVal == CHILDID_SELF;
}

HRESULT empty_text(BSTR* text) {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  return S_FALSE;
}

HRESULT empty_variant(VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  return S_FALSE;
}

HRESULT copy_text(const std::wstring& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

std::wstring text_of(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      std::max(0, GetWindowTextW(window, text.data(), static_cast<int>(text.size())))));
  return text;
}

// A control as a screen reader meets it: its role and name, and its state, place, value and
// default action read from the control itself. It has no children. Its parent and its neighbours
// are the system's standard object's for the control, so a screen reader can climb to the window.
//
// A screen reader may keep the object long after the control is gone, and a window handle can be
// given to a new window: the object acts only on the control it was made for (the same window,
// still a child of the same parent with the same id).
class AnnouncedControl final : public IAccessible {
 public:
  AnnouncedControl(HWND control, long role, std::wstring name)
      : control_(control),
        parent_(GetParent(control)),
        id_(GetWindowLongPtrW(control, GWLP_ID)),
        role_(role),
        name_(std::move(name)) {
    void* standard = nullptr;
    if (SUCCEEDED(CreateStdAccessibleObject(control, OBJID_CLIENT, IID_IAccessible, &standard))) {
      standard_ = static_cast<IAccessible*>(standard);
    }
  }
  AnnouncedControl(const AnnouncedControl&) = delete;
  AnnouncedControl& operator=(const AnnouncedControl&) = delete;

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (id == IID_IUnknown || id == IID_IDispatch || id == IID_IAccessible) {
      *out = static_cast<IAccessible*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // IDispatch: screen readers call the interface itself.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

  // IAccessible
  HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
    if (parent == nullptr) return E_POINTER;
    *parent = nullptr;
    if (!still_there() || standard_ == nullptr) return S_FALSE;
    return standard_->get_accParent(parent);
  }
  HRESULT STDMETHODCALLTYPE get_accChildCount(long* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accChild(VARIANT, IDispatch** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
    if (!is_self(child)) return E_INVALIDARG;
    return copy_text(name_, name);
  }
  HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
    if (!is_self(child)) return E_INVALIDARG;
    // An entry's value is what is typed in it.
    if (role_ != ROLE_SYSTEM_TEXT) return empty_text(value);
    return copy_text(text_of(control_), value);
  }
  HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT, BSTR* text) override {
    return empty_text(text);
  }
  HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
    if (!is_self(child)) return E_INVALIDARG;
    if (role == nullptr) return E_POINTER;
    VariantInit(role);
    role->vt = VT_I4;
    role->lVal = role_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
    if (!is_self(child)) return E_INVALIDARG;
    if (state == nullptr) return E_POINTER;
    const LONG_PTR style = GetWindowLongPtrW(control_, GWL_STYLE);
    long bits = 0;
    if ((style & WS_TABSTOP) != 0) bits |= STATE_SYSTEM_FOCUSABLE;
    if (GetFocus() == control_) bits |= STATE_SYSTEM_FOCUSED;
    if (!IsWindowEnabled(control_)) bits |= STATE_SYSTEM_UNAVAILABLE;
    if (!IsWindowVisible(control_)) bits |= STATE_SYSTEM_INVISIBLE;
    if (role_ == ROLE_SYSTEM_STATICTEXT || (role_ == ROLE_SYSTEM_TEXT && (style & ES_READONLY))) {
      bits |= STATE_SYSTEM_READONLY;
    }
    if (role_ == ROLE_SYSTEM_CHECKBUTTON &&
        SendMessageW(control_, BM_GETCHECK, 0, 0) == BST_CHECKED) {
      bits |= STATE_SYSTEM_CHECKED;
    }
    VariantInit(state);
    state->vt = VT_I4;
    state->lVal = bits;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT, BSTR* text) override { return empty_text(text); }
  HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT, long* topic) override {
    if (topic != nullptr) *topic = 0;
    return empty_text(file);
  }
  HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT, BSTR* keys) override {
    return empty_text(keys);
  }
  HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* child) override {
    const HRESULT result = empty_variant(child);
    if (FAILED(result) || GetFocus() != control_) return result;
    child->vt = VT_I4;
    child->lVal = CHILDID_SELF;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* children) override {
    return empty_variant(children);
  }
  HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* action) override {
    if (!is_self(child)) return E_INVALIDARG;
    if (role_ == ROLE_SYSTEM_PUSHBUTTON) return copy_text(L"Press", action);
    if (role_ == ROLE_SYSTEM_CHECKBUTTON) {
      const bool checked = SendMessageW(control_, BM_GETCHECK, 0, 0) == BST_CHECKED;
      return copy_text(checked ? L"Uncheck" : L"Check", action);
    }
    return empty_text(action);
  }
  HRESULT STDMETHODCALLTYPE accSelect(long flags, VARIANT child) override {
    if (!is_self(child)) return E_INVALIDARG;
    if ((flags & SELFLAG_TAKEFOCUS) != 0) SetFocus(control_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accLocation(long* left, long* top, long* width, long* height,
                                        VARIANT child) override {
    if (!is_self(child)) return E_INVALIDARG;
    if (left == nullptr || top == nullptr || width == nullptr || height == nullptr) {
      return E_POINTER;
    }
    RECT r{};
    GetWindowRect(control_, &r);
    *left = r.left;
    *top = r.top;
    *width = r.right - r.left;
    *height = r.bottom - r.top;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accNavigate(long direction, VARIANT start, VARIANT* end) override {
    if (!still_there() || standard_ == nullptr) return empty_variant(end);
    return standard_->accNavigate(direction, start, end);
  }
  HRESULT STDMETHODCALLTYPE accHitTest(long left, long top, VARIANT* child) override {
    const HRESULT result = empty_variant(child);
    if (FAILED(result)) return result;
    RECT r{};
    GetWindowRect(control_, &r);
    if (!PtInRect(&r, POINT{left, top})) return S_FALSE;
    child->vt = VT_I4;
    child->lVal = CHILDID_SELF;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT child) override {
    if (!is_self(child)) return E_INVALIDARG;
    if (role_ != ROLE_SYSTEM_PUSHBUTTON && role_ != ROLE_SYSTEM_CHECKBUTTON) {
      return DISP_E_MEMBERNOTFOUND;
    }
    // A click for a control that is gone would go to whatever window has its handle now.
    if (!still_there()) return E_FAIL;
    PostMessageW(control_, BM_CLICK, 0, 0);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

 private:
  ~AnnouncedControl() {
    if (standard_ != nullptr) standard_->Release();
  }

  // Whether control_ is still the control this object was made for.
  bool still_there() const {
    return IsWindow(control_) && GetParent(control_) == parent_ &&
           GetWindowLongPtrW(control_, GWLP_ID) == id_;
  }

  HWND control_;
  HWND parent_;
  LONG_PTR id_;
  IAccessible* standard_ = nullptr;
  long role_;
  std::wstring name_;
  std::atomic<ULONG> references_{1};
};

}  // namespace

IAccessible* announce(HWND control, long role, std::wstring name) {
  return new AnnouncedControl(control, role, std::move(name));
}

std::optional<LRESULT> answer_get_object(HWND control, WPARAM wparam, LPARAM lparam, long role,
                                         const std::wstring& name) {
  if (static_cast<LONG>(lparam) != static_cast<LONG>(OBJID_CLIENT)) return std::nullopt;
  // The answer is handed over through COM: this thread joins an apartment the first time (and
  // stays in it for as long as it runs).
  thread_local const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  static_cast<void>(apartment);
  IAccessible* announced = announce(control, role, name);
  const LRESULT answer = LresultFromObject(IID_IAccessible, wparam, announced);
  announced->Release();
  // Where the object cannot be handed over, the control's own answer stands.
  if (FAILED(static_cast<HRESULT>(answer))) return std::nullopt;
  return answer;
}

}  // namespace corvane_skyloom::ui
