// Looks at and drives the program's windows from outside, as a user would: reads the texts of
// its controls, types into the code entry, presses buttons and answers its message box. Reads
// one command per line on standard input and answers one JSON line each:
//   dump                  the main window's state and every child control
//   settext TEXT          puts TEXT into the visible edit control
//   return                presses Return in the visible edit control
//   tab                   presses Tab in the control that has the keyboard focus
//   click TEXT            presses the visible, enabled button whose text is TEXT
//   dialog                the texts of the program's open message box, if any
//   dialog_click TEXT     presses the message box's button whose text is TEXT ("&Yes", "&No")
//   close                 the title bar's close button (WM_SYSCOMMAND SC_CLOSE)
//   wmclose               another program's close request (WM_CLOSE posted to the main window)
//   endsession            the end of the session as Windows sends it: WM_QUERYENDSESSION, then
//                         WM_ENDSESSION(TRUE), each sent and waited for; answers what the first
//                         returned and how long the second took
//   key NAME [shift]      types a key (tab, return, space, escape) with the keyboard, into the
//                         program's foreground window, holding Shift when asked
//   wfront TITLE|I        brings the I-th window titled TITLE to the foreground
//   wfocus TITLE|I        the text and class of the control that has the focus in that window
//   syscommand N          a window-menu command (WM_SYSCOMMAND N)
//   resume                the wake from sleep as Windows announces it: WM_POWERBROADCAST with
//                         PBT_APMRESUMEAUTOMATIC, sent to the main window and waited for
//   windows TITLE         every top-level window of the program titled TITLE, topmost first,
//                         with its controls' full texts and check box states
//   wclick TITLE|I|TEXT   presses the button TEXT (a check box too) in the I-th such window
//   wclose TITLE|I        the title bar's close button of the I-th such window
//   clipboard             the clipboard's Unicode text
//   titles                the titles of every visible top-level window, of any program
//   tray                  whether the tray icon's own window exists and the shell has its icon
//   tray_select           selects the icon itself, as a click on it does (runs the default item)
//   tray_command N        chooses menu item N (from 0) of the tray icon
//   tray_menu             opens the icon's menu, as a right click on the icon does
//   popup_menu            whether a popup menu is on the screen
//   tray_forget           takes the icon out of the notification area, as an Explorer restart does
//   taskbar_created       broadcasts TaskbarCreated, as a restarted Explorer does
//   front                 whether the main window is the foreground window
//   others                the program's other visible top-level windows (class and title)
//   setup TITLE           the visible controls of another program's visible window titled
//                         TITLE (the installer's, the uninstaller's), with check box states
//   setup_click TITLE|TEXT  presses the button TEXT (a check box too) in that window
//   geometry TITLE|I      the I-th window titled TITLE: its rectangle, client area, its monitor's
//                         work area, its DPI, whether it shows a vertical scroll bar and every
//                         child control's rectangle on the screen
//   wscroll TITLE|I|CODE  a scroll bar request to that window (WM_VSCROLL: top, bottom,
//                         pagedown, pageup)
//   acc TITLE|I           what Microsoft Active Accessibility tells a screen reader of each
//                         visible control of that window: role (number and text), name, state;
//                         "error" (an HRESULT) where no accessible object could be had
//   contrast on|off       switches Windows' high-contrast mode, telling every window; answers
//                         whether the mode is now as asked
//   hold PATH             opens the file PATH (environment variables expanded) as Get-Content
//                         does, sharing reading and writing but not deletion, until "unhold"
//   lock PATH             opens the file PATH as a program that keeps it to itself does: reading,
//                         sharing nothing, until "unhold"
//   unhold                closes that file
//   quit                  ends the probe
#include <windows.h>

#include <oleacc.h>
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr wchar_t MAIN_CLASS[] = L"CorvaneSkyloomWindow";
constexpr wchar_t TITLE[] = L"Corvane Skyloom";
// The tray icon's hidden window (class, and its title: the icon's internal name), the icon's id
// with it, the shell's callback message and the first menu command.
constexpr wchar_t TRAY_CLASS[] = L"CorvaneSkyloomTrayWindow";
constexpr wchar_t TRAY_NAME[] = L"corvane-skyloom";
constexpr UINT TRAY_ICON_ID = 1;
constexpr UINT TRAY_CALLBACK = WM_APP + 1;
constexpr UINT TRAY_FIRST_COMMAND = 100;

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::wstring text_of(HWND window) {
  wchar_t buffer[4096];
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, std::size(buffer), reinterpret_cast<LPARAM>(buffer),
                           SMTO_ABORTIFHUNG, 2000, &copied)) {
    return L"";
  }
  return std::wstring(buffer, copied);
}

std::wstring class_of(HWND window) {
  wchar_t buffer[128];
  const int length = GetClassNameW(window, buffer, static_cast<int>(std::size(buffer)));
  return std::wstring(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

HWND main_window() {
  return FindWindowW(MAIN_CLASS, TITLE);
}

std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM list) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// The program's message box: a dialog of the main window's process titled like the program.
HWND message_box() {
  const HWND main = main_window();
  if (main == nullptr) return nullptr;
  DWORD main_process = 0;
  GetWindowThreadProcessId(main, &main_process);
  struct Search {
    DWORD process;
    HWND found;
  } search{main_process, nullptr};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process == s->process && class_of(window) == L"#32770" && IsWindowVisible(window)) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND visible_child(HWND parent, const std::wstring& cls, const std::wstring* text) {
  for (const HWND child : children(parent)) {
    if (!IsWindowVisible(child) || _wcsicmp(class_of(child).c_str(), cls.c_str()) != 0) continue;
    if (text == nullptr || text_of(child) == *text) return child;
  }
  return nullptr;
}

std::wstring full_text_of(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) {
    return L"";
  }
  std::wstring buffer(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, buffer.size(),
                           reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG, 2000,
                           &copied)) {
    return L"";
  }
  buffer.resize(copied);
  return buffer;
}

// The program's top-level windows titled `title`, other than message boxes, topmost first.
std::vector<HWND> program_windows(const std::wstring& title) {
  struct Search {
    DWORD process;
    std::wstring title;
    std::vector<HWND> found;
  } search{0, title, {}};
  const HWND main = main_window();
  if (main == nullptr) return {};
  GetWindowThreadProcessId(main, &search.process);
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process == s->process && class_of(window) != L"#32770" && text_of(window) == s->title) {
          s->found.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A visible top-level window of any process titled `title` (trailing blanks aside), dialogs
// included.
HWND any_window(const std::wstring& title) {
  struct Search {
    std::wstring title;
    HWND found;
  } search{title, nullptr};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        // Installers' pages may end their caption with a blank.
        std::wstring text = text_of(window);
        while (!text.empty() && text.back() == L' ')
          text.pop_back();
        if (IsWindowVisible(window) && text == s->title) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string setup_dump(const std::wstring& title) {
  const HWND window = any_window(title);
  if (window == nullptr) return "{\"found\":false,\"controls\":[]}";
  std::string out = "{\"found\":true,\"controls\":[";
  bool first = true;
  for (const HWND child : children(window)) {
    if (!IsWindowVisible(child)) continue;
    if (!first) out += ",";
    first = false;
    const std::wstring cls = class_of(child);
    std::string checked = "null";
    const LONG_PTR type = GetWindowLongPtrW(child, GWL_STYLE) & BS_TYPEMASK;
    if (_wcsicmp(cls.c_str(), L"Button") == 0 && (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX)) {
      checked = SendMessageW(child, BM_GETCHECK, 0, 0) == BST_CHECKED ? "true" : "false";
    }
    out += "{\"class\":" + quoted(narrow(cls)) + ",\"checked\":" + checked +
           ",\"enabled\":" + (IsWindowEnabled(child) ? "true" : "false") +
           ",\"text\":" + quoted(narrow(full_text_of(child))) + "}";
  }
  return out + "]}";
}

std::vector<std::wstring> split(const std::wstring& text, std::size_t parts) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  while (out.size() + 1 < parts) {
    const auto bar = text.find(L'|', start);
    if (bar == std::wstring::npos) break;
    out.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  out.push_back(text.substr(start));
  return out;
}

HWND program_window(const std::wstring& title, const std::wstring& index) {
  const auto windows = program_windows(title);
  const std::size_t i = std::wcstoul(index.c_str(), nullptr, 10);
  return i < windows.size() ? windows[i] : nullptr;
}

std::string windows_dump(const std::wstring& title) {
  std::string out = "{\"windows\":[";
  bool first_window = true;
  for (const HWND window : program_windows(title)) {
    if (!first_window) out += ",";
    first_window = false;
    RECT client{};
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    const HWND owner = GetWindow(window, GW_OWNER);
    out += "{\"visible\":" + std::string(IsWindowVisible(window) ? "true" : "false") +
           ",\"owned_by_main\":" + (owner != nullptr && owner == main_window() ? "true" : "false") +
           ",\"x\":" + std::to_string(origin.x) + ",\"y\":" + std::to_string(origin.y) +
           ",\"width\":" + std::to_string(client.right) +
           ",\"height\":" + std::to_string(client.bottom) + ",\"controls\":[";
    bool first = true;
    for (const HWND child : children(window)) {
      if (!first) out += ",";
      first = false;
      const std::wstring cls = class_of(child);
      std::string checked = "null";
      if (_wcsicmp(cls.c_str(), L"Button") == 0 &&
          (GetWindowLongPtrW(child, GWL_STYLE) & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
        checked = SendMessageW(child, BM_GETCHECK, 0, 0) == BST_CHECKED ? "true" : "false";
      }
      out += "{\"class\":" + quoted(narrow(cls)) +
             ",\"visible\":" + (IsWindowVisible(child) ? "true" : "false") +
             ",\"checked\":" + checked + ",\"text\":" + quoted(narrow(full_text_of(child))) + "}";
    }
    out += "]}";
  }
  return out + "]}";
}

std::string clipboard_text() {
  if (!OpenClipboard(nullptr)) return "{\"ok\":false}";
  std::string out = "{\"ok\":false}";
  if (const HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
      out = "{\"ok\":true,\"text\":" + quoted(narrow(text)) + "}";
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return out;
}

// A window's place on the screen: "[x,y,width,height]".
std::string screen_rect(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right - r.left) + "," + std::to_string(r.bottom - r.top) + "]";
}

std::string dump() {
  const HWND main = main_window();
  if (main == nullptr) return "{\"found\":false}";
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info);
  RECT client{};
  GetClientRect(main, &client);
  POINT origin{0, 0};
  ClientToScreen(main, &origin);
  std::string out =
      "{\"found\":true,\"visible\":" + std::string(IsWindowVisible(main) ? "true" : "false") +
      ",\"client\":[" + std::to_string(origin.x) + "," + std::to_string(origin.y) + "," +
      std::to_string(client.right) + "," + std::to_string(client.bottom) + "]" +
      ",\"iconic\":" + (IsIconic(main) ? "true" : "false") +
      ",\"title\":" + quoted(narrow(text_of(main))) +
      ",\"dialog\":" + (message_box() != nullptr ? "true" : "false") + ",\"controls\":[";
  bool first = true;
  for (const HWND child : children(main)) {
    if (!first) out += ",";
    first = false;
    out += "{\"id\":" + std::to_string(GetDlgCtrlID(child)) +
           ",\"class\":" + quoted(narrow(class_of(child))) +
           ",\"visible\":" + (IsWindowVisible(child) ? "true" : "false") +
           ",\"enabled\":" + (IsWindowEnabled(child) ? "true" : "false") +
           ",\"focus\":" + (info.hwndFocus == child ? "true" : "false") +
           ",\"rect\":" + screen_rect(child) + ",\"text\":" + quoted(narrow(text_of(child))) + "}";
  }
  return out + "]}";
}

HWND tray_window() {
  return FindWindowExW(HWND_MESSAGE, nullptr, TRAY_CLASS, TRAY_NAME);
}

// Whether the shell knows the icon: only an icon it has can be modified (here with the same tip).
bool tray_icon_shown(HWND tray) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray;
  data.uID = TRAY_ICON_ID;
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  wcscpy_s(data.szTip, TITLE);
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// The kind of object behind another process's handle ("Event", "Key", ...), by a copy of it; the
// system's number for the kind where the copy cannot be made.
std::string object_type_name(HANDLE owner, USHORT value, std::size_t type) {
  using QueryObjectFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<QueryObjectFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  HANDLE copy = nullptr;
  std::string name = "type " + std::to_string(type);
  if (owner == nullptr || query == nullptr ||
      !DuplicateHandle(owner, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)),
                       GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return name;
  }
  // OBJECT_TYPE_INFORMATION starts with the type's name as a UNICODE_STRING.
  alignas(8) unsigned char buffer[1024];
  constexpr ULONG OBJECT_TYPE_INFORMATION = 2;
  if (query(copy, OBJECT_TYPE_INFORMATION, buffer, sizeof buffer, nullptr) >= 0) {
    const auto length = *reinterpret_cast<const USHORT*>(buffer);
    const auto* text = *reinterpret_cast<const wchar_t* const*>(buffer + 8);
    if (text != nullptr) name = narrow(std::wstring(text, length / sizeof(wchar_t)));
  }
  CloseHandle(copy);
  return name;
}

// The handles the system lists for `process_id` (NtQuerySystemInformation's handle list, which
// Wine keeps as Windows does); 0 when it cannot be read.
DWORD system_handles_of(DWORD process_id, std::string* by_type = nullptr) {
  using QueryFn = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  // SYSTEM_HANDLE_INFORMATION (class 16): a count, then entries of this layout.
  struct Entry {
    ULONG owner;
    BYTE type;
    BYTE flags;
    USHORT value;
    void* object;
    ULONG access;
  };
  constexpr ULONG SYSTEM_HANDLE_INFORMATION = 16;
  constexpr LONG INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);
  std::vector<unsigned char> buffer(1 << 20);
  ULONG needed = 0;
  LONG status = 0;
  while ((status = query(SYSTEM_HANDLE_INFORMATION, buffer.data(),
                         static_cast<ULONG>(buffer.size()), &needed)) == INFO_LENGTH_MISMATCH &&
         buffer.size() < (64u << 20)) {
    buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
  }
  if (status < 0) return 0;
  const ULONG count = *reinterpret_cast<const ULONG*>(buffer.data());
  const auto* entries = reinterpret_cast<const Entry*>(buffer.data() + sizeof(void*));
  DWORD mine = 0;
  std::vector<int> types(256, 0);
  std::vector<USHORT> example(256, 0);
  for (ULONG i = 0; i < count; ++i) {
    if (entries[i].owner != process_id) continue;
    ++mine;
    ++types[entries[i].type];
    example[entries[i].type] = entries[i].value;
  }
  if (by_type != nullptr) {
    const HANDLE owner = OpenProcess(PROCESS_DUP_HANDLE, FALSE, process_id);
    for (std::size_t type = 0; type < types.size(); ++type) {
      if (types[type] == 0) continue;
      if (!by_type->empty()) *by_type += ",";
      *by_type +=
          "\"" + object_type_name(owner, example[type], type) + "\":" + std::to_string(types[type]);
    }
    if (owner != nullptr) CloseHandle(owner);
  }
  return mine;
}

// What the main window's process holds: kernel handles, GDI and USER objects as the system counts
// them (Wine answers 0 for both), its windows of every kind (top-level, child, message-only) and
// its private bytes.
std::string resources(HWND main) {
  DWORD process_id = 0;
  if (main == nullptr || GetWindowThreadProcessId(main, &process_id) == 0) {
    return "{\"found\":false}";
  }
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
  if (process == nullptr) return "{\"found\":false}";
  DWORD handles = 0;
  GetProcessHandleCount(process, &handles);
  // Wine answers 0 there: its list of every handle in the system tells, by kind of object too.
  std::string by_type;
  const DWORD listed = system_handles_of(process_id, &by_type);
  if (handles == 0) handles = listed;
  const DWORD gdi = GetGuiResources(process, GR_GDIOBJECTS);
  const DWORD user = GetGuiResources(process, GR_USEROBJECTS);
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory);
  CloseHandle(process);
  struct Count {
    DWORD process_id;
    int windows = 0;
  } count{process_id};
  const auto count_tree = [](HWND window, Count& into, auto& self) -> void {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != into.process_id) return;
    ++into.windows;
    for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
      self(child, into, self);
    }
  };
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* into = reinterpret_cast<Count*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner != into->process_id) return TRUE;
        ++into->windows;
        EnumChildWindows(
            window,
            [](HWND, LPARAM inner) -> BOOL {
              ++reinterpret_cast<Count*>(inner)->windows;
              return TRUE;
            },
            data);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  for (HWND message_only = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr);
       message_only != nullptr;
       message_only = FindWindowExW(HWND_MESSAGE, message_only, nullptr, nullptr)) {
    count_tree(message_only, count, count_tree);
  }
  return "{\"found\":true,\"process_id\":" + std::to_string(process_id) +
         ",\"handles\":" + std::to_string(handles) + ",\"gdi\":" + std::to_string(gdi) +
         ",\"user\":" + std::to_string(user) + ",\"windows\":" + std::to_string(count.windows) +
         ",\"private_bytes\":" + std::to_string(memory.PrivateUsage) + ",\"handle_types\":{" +
         by_type + "}}";
}

std::string other_windows(HWND main) {
  struct Search {
    HWND main;
    DWORD process;
    std::vector<HWND> found;
  } search{main, 0, {}};
  GetWindowThreadProcessId(main, &search.process);
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process == s->process && window != s->main && IsWindowVisible(window)) {
          s->found.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  std::string out = "{\"windows\":[";
  bool first = true;
  for (const HWND window : search.found) {
    if (!first) out += ",";
    first = false;
    out += "{\"class\":" + quoted(narrow(class_of(window))) +
           ",\"title\":" + quoted(narrow(text_of(window))) +
           ",\"owned_by_main\":" + (GetWindow(window, GW_OWNER) == main ? "true" : "false") + "}";
  }
  return out + "]}";
}

// Types one key through the system's keyboard input, as a user would.
bool type_key(WORD key, bool shift) {
  std::vector<INPUT> inputs;
  const auto add = [&inputs](WORD vk, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    inputs.push_back(input);
  };
  if (shift) add(VK_SHIFT, false);
  add(key, false);
  add(key, true);
  if (shift) add(VK_SHIFT, true);
  return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) == inputs.size();
}

std::string focus_of(HWND window) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) ||
      info.hwndFocus == nullptr) {
    return "{\"found\":false}";
  }
  const HWND root = GetAncestor(info.hwndFocus, GA_ROOT);
  return "{\"found\":true,\"in_window\":" + std::string(root == window ? "true" : "false") +
         ",\"class\":" + quoted(narrow(class_of(info.hwndFocus))) +
         ",\"text\":" + quoted(narrow(text_of(info.hwndFocus))) + "}";
}

std::string ok(bool done) {
  return done ? "{\"ok\":true}" : "{\"ok\":false}";
}

std::string rect_json(const RECT& r) {
  return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right - r.left) + "," + std::to_string(r.bottom - r.top) + "]";
}

std::string geometry(HWND window) {
  RECT outer{};
  GetWindowRect(window, &outer);
  RECT client{};
  GetClientRect(window, &client);
  MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
  const bool scroll_bar = (GetWindowLongPtrW(window, GWL_STYLE) & WS_VSCROLL) != 0;
  std::string out = "{\"found\":true,\"window\":" + rect_json(outer) +
                    ",\"client\":" + rect_json(client) + ",\"work\":" + rect_json(monitor.rcWork) +
                    ",\"dpi\":" + std::to_string(GetDpiForWindow(window)) +
                    ",\"scroll_bar\":" + (scroll_bar ? "true" : "false") + ",\"controls\":[";
  bool first = true;
  for (const HWND child : children(window)) {
    if (!first) out += ",";
    first = false;
    RECT r{};
    GetWindowRect(child, &r);
    const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
    out += "{\"class\":" + quoted(narrow(class_of(child))) +
           ",\"visible\":" + (IsWindowVisible(child) ? "true" : "false") +
           ",\"tabstop\":" + ((style & WS_TABSTOP) != 0 ? "true" : "false") +
           ",\"rect\":" + rect_json(r) + ",\"text\":" + quoted(narrow(text_of(child))) + "}";
  }
  return out + "]}";
}

std::string bstr_text(BSTR text) {
  std::string out = text != nullptr ? narrow(std::wstring(text, SysStringLen(text))) : "";
  SysFreeString(text);
  return out;
}

// What a screen reader hears of each visible control, read as it reads it.
std::string accessibility(HWND window) {
  std::string out = "{\"found\":true,\"controls\":[";
  bool first = true;
  for (const HWND child : children(window)) {
    if (!IsWindowVisible(child)) continue;
    IAccessible* object = nullptr;
    const HRESULT found =
        AccessibleObjectFromWindow(child, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible,
                                   reinterpret_cast<void**>(&object));
    if (FAILED(found) || object == nullptr) {
      if (!first) out += ",";
      first = false;
      out += "{\"class\":" + quoted(narrow(class_of(child))) +
             ",\"error\":" + std::to_string(static_cast<unsigned long>(found)) + "}";
      continue;
    }
    VARIANT self{};
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    VARIANT role{};
    long role_number = 0;
    if (SUCCEEDED(object->get_accRole(self, &role)) && role.vt == VT_I4) role_number = role.lVal;
    wchar_t role_text[128] = L"";
    GetRoleTextW(static_cast<DWORD>(role_number), role_text, 128);
    BSTR name = nullptr;
    object->get_accName(self, &name);
    BSTR value = nullptr;
    object->get_accValue(self, &value);
    VARIANT state{};
    long state_bits = 0;
    if (SUCCEEDED(object->get_accState(self, &state)) && state.vt == VT_I4) state_bits = state.lVal;
    object->Release();
    if (!first) out += ",";
    first = false;
    out += "{\"class\":" + quoted(narrow(class_of(child))) +
           ",\"role\":" + std::to_string(role_number) +
           ",\"role_text\":" + quoted(narrow(role_text)) + ",\"name\":" + quoted(bstr_text(name)) +
           ",\"value\":" + quoted(bstr_text(value)) + ",\"state\":" + std::to_string(state_bits) +
           "}";
  }
  return out + "]}";
}

// The file "hold" keeps open; closed by "unhold" or when the probe ends.
HANDLE held_file = INVALID_HANDLE_VALUE;

std::string run(const std::string& line) {
  const auto space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::wstring argument = space == std::string::npos ? L"" : widen(line.substr(space + 1));
  const HWND main = main_window();
  if (command == "dump") return dump();
  if (command == "hold" || command == "lock") {
    wchar_t path[MAX_PATH] = {};
    ExpandEnvironmentStringsW(argument.c_str(), path, MAX_PATH);
    if (held_file != INVALID_HANDLE_VALUE) CloseHandle(held_file);
    const DWORD sharing = command == "hold" ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    held_file = CreateFileW(path, GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    return ok(held_file != INVALID_HANDLE_VALUE);
  }
  if (command == "unhold") {
    const bool was_held = held_file != INVALID_HANDLE_VALUE;
    if (was_held) CloseHandle(held_file);
    held_file = INVALID_HANDLE_VALUE;
    return ok(was_held);
  }
  if (command == "clipboard") return clipboard_text();
  if (command == "titles") {
    std::vector<std::string> titles;
    EnumWindows(
        [](HWND window, LPARAM list) -> BOOL {
          if (IsWindowVisible(window)) {
            reinterpret_cast<std::vector<std::string>*>(list)->push_back(narrow(text_of(window)));
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&titles));
    std::string out = "{\"titles\":[";
    for (std::size_t i = 0; i < titles.size(); ++i)
      out += (i > 0 ? "," : "") + quoted(titles[i]);
    return out + "]}";
  }
  if (command == "windows") return windows_dump(argument);
  if (command == "setup") return setup_dump(argument);
  if (command == "setup_click") {
    const auto parts = split(argument, 2);
    const HWND window = parts.size() == 2 ? any_window(parts[0]) : nullptr;
    if (window == nullptr) return ok(false);
    const HWND button = visible_child(window, L"Button", &parts[1]);
    if (button == nullptr || !IsWindowEnabled(button)) return ok(false);
    return ok(PostMessageW(button, BM_CLICK, 0, 0) != 0);
  }
  if (command == "wclick") {
    const auto parts = split(argument, 3);
    if (parts.size() != 3) return ok(false);
    const HWND window = program_window(parts[0], parts[1]);
    if (window == nullptr) return ok(false);
    const HWND button = visible_child(window, L"Button", &parts[2]);
    if (button == nullptr || !IsWindowEnabled(button)) return ok(false);
    return ok(PostMessageW(button, BM_CLICK, 0, 0) != 0);
  }
  if (command == "wfront" || command == "wfocus") {
    const auto parts = split(argument, 2);
    const HWND window = parts.size() == 2 ? program_window(parts[0], parts[1]) : nullptr;
    if (window == nullptr) return command == "wfocus" ? "{\"found\":false}" : ok(false);
    if (command == "wfocus") return focus_of(window);
    // The other program's window becomes the foreground window asynchronously.
    SetForegroundWindow(window);
    for (int i = 0; i < 40 && GetForegroundWindow() != window; ++i)
      Sleep(50);
    return ok(GetForegroundWindow() == window);
  }
  if (command == "key") {
    const auto parts = split(argument, 2);
    const std::wstring name = parts[0].substr(0, parts[0].find(L' '));
    const bool shift = argument.find(L" shift") != std::wstring::npos;
    WORD key = 0;
    if (name == L"tab") key = VK_TAB;
    if (name == L"return") key = VK_RETURN;
    if (name == L"space") key = VK_SPACE;
    if (name == L"escape") key = VK_ESCAPE;
    if (key == 0) return ok(false);
    return ok(type_key(key, shift));
  }
  if (command == "geometry" || command == "acc") {
    const auto parts = split(argument, 2);
    const HWND window = parts.size() == 2 ? program_window(parts[0], parts[1]) : nullptr;
    if (window == nullptr) return "{\"found\":false}";
    return command == "geometry" ? geometry(window) : accessibility(window);
  }
  if (command == "contrast") {
    HIGHCONTRASTW contrast{};
    contrast.cbSize = sizeof contrast;
    SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof contrast, &contrast, 0);
    const bool on = argument == L"on";
    contrast.dwFlags = on ? (contrast.dwFlags | HCF_HIGHCONTRASTON)
                          : (contrast.dwFlags & ~static_cast<DWORD>(HCF_HIGHCONTRASTON));
    contrast.lpszDefaultScheme = nullptr;
    SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof contrast, &contrast,
                          SPIF_SENDCHANGE | SPIF_UPDATEINIFILE);
    HIGHCONTRASTW now{};
    now.cbSize = sizeof now;
    SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof now, &now, 0);
    return ok(((now.dwFlags & HCF_HIGHCONTRASTON) != 0) == on);
  }
  if (command == "wscroll") {
    const auto parts = split(argument, 3);
    const HWND window = parts.size() == 3 ? program_window(parts[0], parts[1]) : nullptr;
    if (window == nullptr) return ok(false);
    WPARAM code = SB_TOP;
    if (parts[2] == L"bottom") code = SB_BOTTOM;
    if (parts[2] == L"pagedown") code = SB_PAGEDOWN;
    if (parts[2] == L"pageup") code = SB_PAGEUP;
    DWORD_PTR ignored = 0;
    return ok(SendMessageTimeoutW(window, WM_VSCROLL, code, 0, SMTO_ABORTIFHUNG, 5000, &ignored) !=
              0);
  }
  if (command == "wclose") {
    const auto parts = split(argument, 2);
    const HWND window = parts.size() == 2 ? program_window(parts[0], parts[1]) : nullptr;
    return ok(window != nullptr && PostMessageW(window, WM_CLOSE, 0, 0) != 0);
  }
  if (command == "tray") {
    const HWND tray = tray_window();
    if (tray == nullptr) return "{\"found\":false,\"icon\":false}";
    return std::string("{\"found\":true,\"icon\":") + (tray_icon_shown(tray) ? "true" : "false") +
           ",\"visible\":" + (IsWindowVisible(tray) ? "true" : "false") + "}";
  }
  if (command == "tray_forget") {
    // What an Explorer restart does to the icon: the notification area no longer has it.
    const HWND tray = tray_window();
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = tray;
    data.uID = TRAY_ICON_ID;
    return ok(tray != nullptr && Shell_NotifyIconW(NIM_DELETE, &data) != FALSE);
  }
  if (command == "tray_menu") {
    // A right click on the icon: the shell asks for the menu at the click's place.
    const HWND tray = tray_window();
    return ok(tray != nullptr && PostMessageW(tray, TRAY_CALLBACK, MAKEWPARAM(400, 300),
                                              MAKELPARAM(WM_CONTEXTMENU, TRAY_ICON_ID)) != 0);
  }
  if (command == "popup_menu") {
    const HWND menu = FindWindowW(L"#32768", nullptr);
    return std::string("{\"shown\":") +
           (menu != nullptr && IsWindowVisible(menu) ? "true" : "false") + "}";
  }
  if (command == "taskbar_created") {
    // The broadcast a restarted Explorer sends to every top-level window.
    DWORD_PTR ignored = 0;
    return ok(SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0,
                                  SMTO_ABORTIFHUNG, 5000, &ignored) != 0);
  }
  if (command == "tray_select" || command == "tray_command") {
    const HWND tray = tray_window();
    if (tray == nullptr) return ok(false);
    if (command == "tray_select") {
      return ok(PostMessageW(tray, TRAY_CALLBACK, 0, MAKELPARAM(NIN_SELECT, TRAY_ICON_ID)) != 0);
    }
    const UINT id = TRAY_FIRST_COMMAND + static_cast<UINT>(std::stoul(narrow(argument)));
    return ok(PostMessageW(tray, WM_COMMAND, MAKEWPARAM(id, 0), 0) != 0);
  }
  if (main == nullptr) return ok(false);
  if (command == "settext" || command == "return") {
    const HWND edit = visible_child(main, L"Edit", nullptr);
    if (edit == nullptr) return ok(false);
    if (command == "settext") {
      DWORD_PTR result = 0;
      return ok(SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argument.c_str()),
                                    SMTO_ABORTIFHUNG, 2000, &result) != 0);
    }
    const bool down = PostMessageW(edit, WM_KEYDOWN, VK_RETURN, 0x001C0001) != 0;
    const bool up = PostMessageW(edit, WM_KEYUP, VK_RETURN, 0xC01C0001) != 0;
    return ok(down && up);
  }
  if (command == "tab") {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info) ||
        info.hwndFocus == nullptr) {
      return ok(false);
    }
    const bool down = PostMessageW(info.hwndFocus, WM_KEYDOWN, VK_TAB, 0x000F0001) != 0;
    const bool up = PostMessageW(info.hwndFocus, WM_KEYUP, VK_TAB, 0xC00F0001) != 0;
    return ok(down && up);
  }
  if (command == "click") {
    const HWND button = visible_child(main, L"Button", &argument);
    if (button == nullptr || !IsWindowEnabled(button)) return ok(false);
    return ok(PostMessageW(button, BM_CLICK, 0, 0) != 0);
  }
  if (command == "dialog") {
    const HWND box = message_box();
    if (box == nullptr) return "{\"open\":false}";
    std::string out = "{\"open\":true,\"title\":" + quoted(narrow(text_of(box))) + ",\"texts\":[";
    bool first = true;
    for (const HWND child : children(box)) {
      if (!IsWindowVisible(child)) continue;
      if (!first) out += ",";
      first = false;
      out += quoted(narrow(text_of(child)));
    }
    return out + "]}";
  }
  // The program's save dialog: the file name typed and the dialog confirmed, as a user would.
  if (command == "dialog_save") {
    const HWND box = message_box();
    if (box == nullptr) return ok(false);
    // cmb13: the file name field of the Explorer-style dialog. WM_SETTEXT, unlike the dialog's
    // own CDM_ messages, carries its text across processes.
    constexpr int FILE_NAME_FIELD = 0x47c;
    HWND field = GetDlgItem(box, FILE_NAME_FIELD);
    if (field == nullptr) return ok(false);
    if (const HWND edit = FindWindowExW(field, nullptr, L"Edit", nullptr)) field = edit;
    SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argument.c_str()));
    const HWND save = GetDlgItem(box, IDOK);
    return ok(save != nullptr && PostMessageW(save, BM_CLICK, 0, 0) != 0);
  }
  if (command == "dialog_click") {
    const HWND box = message_box();
    if (box == nullptr) return ok(false);
    const HWND button = visible_child(box, L"Button", &argument);
    if (button == nullptr) return ok(false);
    return ok(PostMessageW(button, BM_CLICK, 0, 0) != 0);
  }
  if (command == "close") return ok(PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0) != 0);
  if (command == "wmclose") return ok(PostMessageW(main, WM_CLOSE, 0, 0) != 0);
  if (command == "focus") return focus_of(main);
  if (command == "endsession") {
    DWORD_PTR answer = 0;
    const bool asked = SendMessageTimeoutW(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                           SMTO_ABORTIFHUNG, 5000, &answer) != 0;
    const ULONGLONG start = GetTickCount64();
    DWORD_PTR ignored = 0;
    const bool ended = SendMessageTimeoutW(main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                           SMTO_ABORTIFHUNG, 10000, &ignored) != 0;
    return "{\"ok\":" + std::string(asked && ended ? "true" : "false") +
           ",\"query_answer\":" + std::to_string(static_cast<long long>(answer)) +
           ",\"end_ms\":" + std::to_string(GetTickCount64() - start) + "}";
  }
  if (command == "front") {
    return std::string("{\"foreground\":") + (GetForegroundWindow() == main ? "true" : "false") +
           "}";
  }
  if (command == "others") return other_windows(main);
  if (command == "resume") {
    DWORD_PTR answer = 0;
    return ok(SendMessageTimeoutW(main, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0,
                                  SMTO_ABORTIFHUNG, 5000, &answer) != 0);
  }
  if (command == "resources") return resources(main);
  if (command == "syscommand") {
    return ok(PostMessageW(main, WM_SYSCOMMAND, std::stoul(narrow(argument), nullptr, 0), 0) != 0);
  }
  return "{\"error\":\"unknown command\"}";
}

}  // namespace

int wmain() {
  // Accessible objects are COM objects.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::string line;
  while (std::getline(std::cin, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
      line.pop_back();
    if (line == "quit") break;
    std::string answer;
    try {
      answer = run(line);
    } catch (const std::exception& error) {
      answer = "{\"error\":" + quoted(error.what()) + "}";
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
