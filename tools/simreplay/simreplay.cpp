// SimReplay: a stand-in for SimConnect.dll that replays a recorded flight. Placed next to a
// program as SimConnect.dll, it answers the program's data requests from a CSV recording (a
// "time_s" column in seconds and one column per simulation variable, named as SimConnect names
// them) as if the simulator were flying it, from the moment of SimConnect_Open. Continuous values
// move smoothly between the recorded rows (recording.h); a variable the recording does not hold
// is refused as the simulator refuses an unknown name, except the combustion flags of engines the
// aircraft lacks, which read as off.
//
// Controlled by environment variables, read at every SimConnect_Open:
//   SIMREPLAY_FLIGHT        the recording (default: circuit.csv next to this library)
//   SIMREPLAY_SPEED         replay speed factor (default 1; 0 holds the start time)
//   SIMREPLAY_START_S       where in the recording the replay starts (default 0)
//   SIMREPLAY_NOT_RUNNING   non-empty and not "0": Open fails as when the simulator is not running
//   SIMREPLAY_QUIT_AT       flight time at which the simulator quits (a QUIT message)
//   SIMREPLAY_SILENT_AT     flight time from which nothing is answered any more (a crash)
//   SIMREPLAY_EXCEPTION_VAR a SimConnect variable name that is answered with an EXCEPTION
//   SIMREPLAY_OVERRIDE      "NAME=value;NAME=value": fixed values (nan, inf and 1e9 are fine)
//   SIMREPLAY_TITLE_NO_NUL  non-empty and not "0": the title fills its 256 bytes with no NUL
//   SIMREPLAY_FPS           the simulator's frame rate for requests of every frame (default 60)
//   SIMREPLAY_COST_FILE     a file written over at most once a second with the seconds spent
//                           inside this library so far: the simulator's share of its client's CPU
//
// The simulator's own state comes from the recording (recording.h):
// SimConnect_SubscribeToSystemEvent delivers the events of each row as it begins (FlightLoaded with
// a file name), and SimConnect_RequestSystemState answers "Sim" from the SIM column (1 when it is
// not recorded). The open message carries the recording's simulator version (11 unless "#
// sim_version=" says).
//
// It checks what its client passes (valid handles, epsilon 0, datum id unused, units that fit the
// variable, one-shot requests of defined data) and reports every wrong call on standard error and
// through SimReplay_Violations; a wrong call also fails with E_INVALIDARG.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recording.h"

#define SIMREPLAY_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr HRESULT R_OK = 0;
constexpr HRESULT R_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT R_INVALIDARG = static_cast<HRESULT>(0x80070057);

constexpr std::uint32_t RECV_ID_EXCEPTION = 1;
constexpr std::uint32_t RECV_ID_OPEN = 2;
constexpr std::uint32_t RECV_ID_QUIT = 3;
constexpr std::uint32_t RECV_ID_EVENT = 4;
constexpr std::uint32_t RECV_ID_EVENT_FILENAME = 6;
constexpr std::uint32_t RECV_ID_SYSTEM_STATE = 15;
constexpr std::uint32_t UNKNOWN_GROUP = 0xFFFFFFFF;
constexpr std::size_t PATH_FIELD = 260;
constexpr std::uint32_t RECV_ID_SIMOBJECT_DATA = 8;
constexpr std::uint32_t RECV_ID_SIMOBJECT_DATA_BYTYPE = 9;
constexpr std::uint32_t DATATYPE_INT32 = 1;
constexpr std::uint32_t DATATYPE_INT64 = 2;
constexpr std::uint32_t DATATYPE_FLOAT32 = 3;
constexpr std::uint32_t DATATYPE_FLOAT64 = 4;
constexpr std::uint32_t DATATYPE_STRING256 = 9;
constexpr std::uint32_t PERIOD_NEVER = 0;
constexpr std::uint32_t PERIOD_ONCE = 1;
constexpr std::uint32_t PERIOD_SIM_FRAME = 3;
// A client that does not read for a long time finds at most this many frames waiting.
constexpr int MAX_WAITING_FRAMES = 1200;
constexpr std::uint32_t UNUSED = 0xFFFFFFFF;
constexpr std::uint32_t EXCEPTION_ERROR = 1;
constexpr std::uint32_t EXCEPTION_NAME_UNRECOGNIZED = 7;
constexpr std::uint32_t PROTOCOL_VERSION = 4;

// --- environment and text ---------------------------------------------------------------------

std::optional<std::wstring> env(const wchar_t* name) {
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD written = GetEnvironmentVariableW(name, value.data(), needed);
  value.resize(written);
  return value;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

bool flag(const wchar_t* name) {
  const auto value = env(name);
  return value && !value->empty() && *value != L"0";
}

std::optional<double> number_env(const wchar_t* name) {
  const auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return std::wcstod(value->c_str(), nullptr);
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  while (!text.empty() && text.front() == ' ')
    text.erase(text.begin());
  return text;
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find(separator, start);
    parts.push_back(trim(line.substr(start, end - start)));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// --- wrong calls ------------------------------------------------------------------------------

std::mutex violations_lock;
std::string violations;

HRESULT wrong_call(const std::string& what) {
  const std::string line = "simreplay: wrong call: " + what + "\n";
  {
    std::lock_guard guard(violations_lock);
    violations += line;
  }
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  OutputDebugStringA(line.c_str());
  return R_INVALIDARG;
}

// --- its own cost ---------------------------------------------------------------------------

// The simulator answers from another process; this library does that work inside its client's. It
// keeps the time its calls take (none of them blocks), so that a benchmark can tell it apart: the
// number of calls of each kind times the median time of the kind's recent calls, so that a call
// the system paused in the middle (a loaded machine) does not count its pause.
struct CallKind {
  std::int64_t calls = 0;
  std::int64_t counted = 0;          // calls already in cost_seconds
  std::vector<std::int64_t> recent;  // ticks of the latest calls, a ring
  std::size_t next = 0;
};
std::mutex cost_lock;
std::map<std::string, CallKind> call_kinds;
std::int64_t cost_written_at = 0;
double cost_seconds =
    0.0;  // never goes down: each writing adds the calls since at the current medians
thread_local bool frame_ran = false;

std::int64_t ticks_now() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

std::int64_t ticks_per_second() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

// Called with cost_lock held.
void write_cost(std::int64_t now) {
  static const std::optional<std::wstring> path = env(L"SIMREPLAY_COST_FILE");
  const std::int64_t second = ticks_per_second();
  if (!path || path->empty() || now - cost_written_at < second) return;
  cost_written_at = now;
  for (auto& [name, kind] : call_kinds) {
    std::vector<std::int64_t> sorted = kind.recent;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    cost_seconds += static_cast<double>(kind.calls - kind.counted) * static_cast<double>(*middle) /
                    static_cast<double>(second);
    kind.counted = kind.calls;
  }
  // Kept open and written over in place: opening and closing a file every second costs the
  // client's thread (under Wine, round trips to its server) more than the calls it measures. The
  // figure never goes down, so no digit of an older one is left behind.
  static FILE* const file = _wfopen(path->c_str(), L"wb");
  if (file != nullptr) {
    std::rewind(file);
    std::fprintf(file, "%.6f\n", cost_seconds);
    std::fflush(file);
  }
}

// Counts the time from its making to its end as a call of `kind`.
class BusyTime {
 public:
  explicit BusyTime(const char* kind) : kind_(kind), start_(ticks_now()) { frame_ran = false; }
  ~BusyTime() {
    const std::int64_t took = ticks_now() - start_;
    std::lock_guard guard(cost_lock);
    CallKind& kind = call_kinds[std::string(kind_) + (frame_ran ? " with a frame" : "")];
    ++kind.calls;
    constexpr std::size_t RECENT = 63;
    if (kind.recent.size() < RECENT) {
      kind.recent.push_back(took);
    } else {
      kind.recent[kind.next] = took;
      kind.next = (kind.next + 1) % RECENT;
    }
    write_cost(start_);
  }
  BusyTime(const BusyTime&) = delete;
  BusyTime& operator=(const BusyTime&) = delete;

 private:
  const char* kind_;
  std::int64_t start_;
};

// --- the recording ----------------------------------------------------------------------------

std::wstring library_dir() {
  HMODULE self = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&library_dir), &self);
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(self, path, DWORD(std::size(path)));
  std::wstring dir(path, length);
  const auto slash = dir.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : dir.substr(0, slash);
}

std::optional<simreplay::Recording> load_flight(const std::wstring& path) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (!file) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    text.append(buffer, n);
  std::fclose(file);
  return simreplay::Recording::parse(text);
}

// The units each variable is recorded in; a client asking for other units gets a wrong call.
std::optional<std::string> recorded_units(const std::string& datum) {
  static const std::map<std::string, std::string> units = {
      {"PLANE ALTITUDE", "feet"},
      {"PLANE ALT ABOVE GROUND", "feet"},
      {"AIRSPEED INDICATED", "knots"},
      {"GROUND VELOCITY", "knots"},
      {"VELOCITY WORLD Y", "feet per second"},
      {"VERTICAL SPEED", "feet per second"},
      {"PLANE HEADING DEGREES TRUE", "radians"},
      {"PLANE LATITUDE", "degrees"},
      {"PLANE LONGITUDE", "degrees"},
      {"SIM ON GROUND", "bool"},
      {"NUMBER OF ENGINES", "number"},
      {"TITLE", ""},
      {"IS SLEW ACTIVE", "bool"},
      {"ABSOLUTE TIME", "seconds"},
      {"G FORCE", "gforce"},
      {"PLANE PITCH DEGREES", "radians"},
      {"PLANE BANK DEGREES", "radians"},
      {"VELOCITY BODY X", "feet per second"},
      {"VELOCITY BODY Z", "feet per second"},
      {"AIRCRAFT WIND X", "knots"},
      {"AIRCRAFT WIND Z", "knots"},
  };
  if (const auto found = units.find(datum); found != units.end()) return found->second;
  if (datum.rfind("GENERAL ENG COMBUSTION:", 0) == 0) return std::string("bool");
  return std::nullopt;
}

// --- a session --------------------------------------------------------------------------------

struct DatumDef {
  std::string name;
  std::uint32_t type;
};

struct Session {
  simreplay::Recording flight;
  std::chrono::steady_clock::time_point opened;
  double speed = 1.0;
  double start_s = 0.0;
  std::optional<double> quit_at;
  std::optional<double> silent_at;
  std::string exception_datum;
  std::map<std::string, double> overrides;
  bool title_without_nul = false;
  HANDLE event = nullptr;

  std::map<std::uint32_t, std::vector<DatumDef>> definitions;
  std::set<std::uint32_t> broken_definitions;
  struct Request {
    std::uint32_t request_id;
    std::uint32_t define_id;
    std::uint32_t message_id;
  };
  std::vector<Request> pending;
  // A request for every frame: answered at each frame time the flight has passed.
  struct FrameRequest {
    std::uint32_t request_id;
    std::uint32_t define_id;
    std::int64_t next_frame;  // frame number: flight time × fps
  };
  std::optional<FrameRequest> every_frame;
  double fps = simreplay::DEFAULT_FRAMES_PER_S;
  std::deque<std::vector<unsigned char>> outbox;
  std::vector<unsigned char> current;  // the message handed out last; valid until the next call
  std::uint32_t send_id = 0;
  bool quit = false;
  // System events by name (as the simulator, case-insensitive) to the client's event id, and the
  // last row whose events have been delivered.
  std::map<std::string, std::uint32_t> subscriptions;
  std::size_t rows_begun = 0;

  double flight_time() const {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    return start_s + elapsed * speed;
  }

  void signal() const {
    if (event) SetEvent(event);
  }

  void post(std::vector<unsigned char> message) {
    outbox.push_back(std::move(message));
    signal();
  }

  void post_exception(std::uint32_t exception, std::uint32_t sent, std::uint32_t index) {
    const std::uint32_t words[] = {24, PROTOCOL_VERSION, RECV_ID_EXCEPTION, exception, sent, index};
    std::vector<unsigned char> message(sizeof words);
    std::memcpy(message.data(), words, sizeof words);
    post(std::move(message));
  }

  // Engines the aircraft lacks are off and a recording without slew never slews; any other
  // variable missing from the recording is unknown.
  bool holds(const std::string& datum) const {
    return flight.has(datum) || datum.rfind("GENERAL ENG COMBUSTION:", 0) == 0 ||
           datum == "IS SLEW ACTIVE" || datum == "ABSOLUTE TIME";
  }

  static std::string lower(std::string text) {
    for (char& c : text)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  void post_event(std::uint32_t event_id, const simreplay::RecordedEvent& event) {
    const bool with_name = lower(event.name) == "flightloaded";
    const std::size_t size = with_name ? 24 + PATH_FIELD + 4 : 24;
    const std::uint32_t words[] = {static_cast<std::uint32_t>(size),
                                   PROTOCOL_VERSION,
                                   with_name ? RECV_ID_EVENT_FILENAME : RECV_ID_EVENT,
                                   UNKNOWN_GROUP,
                                   event_id,
                                   event.data};
    std::vector<unsigned char> message(size, 0);
    std::memcpy(message.data(), words, sizeof words);
    if (with_name) {
      const char name[] = "SimObjects\\Flights\\Replay.FLT";
      std::memcpy(message.data() + 24, name, sizeof name);
    }
    post(std::move(message));
  }

  // The events of every row that has begun since the last call, for the subscribed ones.
  void deliver_events(double t) {
    const std::size_t now_row = flight.row_at(t);
    if (t < flight.times().front()) return;
    for (; rows_begun < now_row; ++rows_begun) {
      for (const auto& event : flight.events_at(rows_begun + 1)) {
        const auto found = subscriptions.find(lower(event.name));
        if (found != subscriptions.end()) post_event(found->second, event);
      }
    }
  }

  void post_system_state(std::uint32_t request_id, std::uint32_t integer) {
    std::vector<unsigned char> message(24 + PATH_FIELD, 0);
    const std::uint32_t words[] = {static_cast<std::uint32_t>(message.size()), PROTOCOL_VERSION,
                                   RECV_ID_SYSTEM_STATE, request_id, integer};
    std::memcpy(message.data(), words, sizeof words);
    post(std::move(message));
  }

  void append_datum(std::vector<unsigned char>& out, const DatumDef& datum, double t) const {
    std::string text = flight.text_at(datum.name, t);
    double number = datum.name == "ABSOLUTE TIME" ? simreplay::ABSOLUTE_TIME_AT_START_S + t
                                                  : flight.number_at(datum.name, t);
    if (const auto found = overrides.find(datum.name); found != overrides.end()) {
      number = found->second;
      text = std::to_string(number);
    }
    const auto put = [&out](const void* bytes, std::size_t size) {
      const auto* p = static_cast<const unsigned char*>(bytes);
      out.insert(out.end(), p, p + size);
    };
    switch (datum.type) {
      case DATATYPE_INT32: {
        const auto value = static_cast<std::int32_t>(
            std::isfinite(number) ? std::clamp(number, -2147483648.0, 2147483647.0) : 0.0);
        put(&value, sizeof value);
        break;
      }
      case DATATYPE_INT64: {
        const auto value = static_cast<std::int64_t>(std::isfinite(number) ? number : 0.0);
        put(&value, sizeof value);
        break;
      }
      case DATATYPE_FLOAT32: {
        const auto value = static_cast<float>(number);
        put(&value, sizeof value);
        break;
      }
      case DATATYPE_FLOAT64:
        put(&number, sizeof number);
        break;
      default: {
        char field[256];
        std::memset(field, 0, sizeof field);
        if (title_without_nul) {
          std::memset(field, '#', sizeof field);
          std::memcpy(field, text.data(), std::min(text.size(), sizeof field));
        } else {
          std::memcpy(field, text.data(), std::min(text.size(), sizeof field - 1));
        }
        put(field, sizeof field);
      }
    }
  }

  // One simulator frame at flight time `t`: every waiting request is answered with it.
  void run_frame(double t) {
    frame_ran = true;
    if (quit) {
      pending.clear();
      return;
    }
    if (quit_at && t >= *quit_at) {
      quit = true;
      pending.clear();
      const std::uint32_t words[] = {12, PROTOCOL_VERSION, RECV_ID_QUIT};
      std::vector<unsigned char> message(sizeof words);
      std::memcpy(message.data(), words, sizeof words);
      post(std::move(message));
      return;
    }
    if (silent_at && t >= *silent_at) {
      pending.clear();
      return;
    }
    for (const auto& request : pending) {
      if (broken_definitions.contains(request.define_id)) continue;  // never answered
      outbox.push_back(data_message(request.message_id, request.request_id, request.define_id, t));
    }
    pending.clear();
  }

  std::vector<unsigned char> data_message(std::uint32_t message_id, std::uint32_t request_id,
                                          std::uint32_t define_id, double t) {
    const auto& datums = definitions[define_id];
    const std::uint32_t words[] = {0,          PROTOCOL_VERSION,
                                   message_id, request_id,
                                   0,          define_id,
                                   0,          1,
                                   1,          static_cast<std::uint32_t>(datums.size())};
    std::vector<unsigned char> message(sizeof words);
    std::memcpy(message.data(), words, sizeof words);
    for (const auto& datum : datums)
      append_datum(message, datum, t);
    const auto size = static_cast<std::uint32_t>(message.size());
    std::memcpy(message.data(), &size, sizeof size);
    return message;
  }

  // The frames the flight has passed since the last call, each at its own time, as the simulator
  // sends one message at the end of every frame.
  void run_frames(double t) {
    if (!every_frame || quit || (silent_at && t >= *silent_at)) return;
    if (broken_definitions.contains(every_frame->define_id)) return;  // never answered
    const auto now_frame = static_cast<std::int64_t>(std::floor(t * fps));
    every_frame->next_frame = std::max(every_frame->next_frame, now_frame - MAX_WAITING_FRAMES);
    for (; every_frame->next_frame <= now_frame; ++every_frame->next_frame) {
      const double frame_t = static_cast<double>(every_frame->next_frame) / fps;
      outbox.push_back(data_message(RECV_ID_SIMOBJECT_DATA, every_frame->request_id,
                                    every_frame->define_id, frame_t));
    }
  }
};

std::mutex sessions_lock;
std::map<HANDLE, std::unique_ptr<Session>> sessions;
std::uintptr_t next_handle = 0x5100;

Session* find(HANDLE handle, const char* function) {
  const auto found = sessions.find(handle);
  if (found == sessions.end()) {
    wrong_call(std::string(function) + " with a handle that is not open");
    return nullptr;
  }
  return found->second.get();
}

std::vector<unsigned char> open_message(std::uint32_t sim_version) {
  std::vector<unsigned char> message(308, 0);
  const std::uint32_t header[] = {308, PROTOCOL_VERSION, RECV_ID_OPEN};
  std::memcpy(message.data(), header, sizeof header);
  const char name[] = "SimReplay";
  std::memcpy(message.data() + 12, name, sizeof name);
  const std::uint32_t versions[] = {sim_version, 0, 1, 0, 12, 0, 0, 0, 0, 0};
  std::memcpy(message.data() + 12 + 256, versions, sizeof versions);
  return message;
}

}  // namespace

SIMREPLAY_EXPORT HRESULT __stdcall SimConnect_Open(HANDLE* handle, const char* name, HWND, DWORD,
                                                   HANDLE event, DWORD config) {
  const BusyTime busy("SimConnect_Open");
  if (!handle || !name) return wrong_call("SimConnect_Open without a handle pointer or a name");
  if (config != 0) return wrong_call("SimConnect_Open with a configuration index");
  *handle = nullptr;
  if (flag(L"SIMREPLAY_NOT_RUNNING")) return R_FAIL;

  const std::wstring path = env(L"SIMREPLAY_FLIGHT").value_or(library_dir() + L"\\circuit.csv");
  auto flight = load_flight(path);
  if (!flight) {
    const std::string line = "simreplay: cannot read the recording " + narrow(path) + "\n";
    std::fputs(line.c_str(), stderr);
    return R_FAIL;
  }
  auto session = std::make_unique<Session>();
  session->flight = std::move(*flight);
  session->opened = std::chrono::steady_clock::now();
  session->speed = number_env(L"SIMREPLAY_SPEED").value_or(1.0);
  session->start_s = number_env(L"SIMREPLAY_START_S").value_or(0.0);
  session->quit_at = number_env(L"SIMREPLAY_QUIT_AT");
  session->silent_at = number_env(L"SIMREPLAY_SILENT_AT");
  session->exception_datum = narrow(env(L"SIMREPLAY_EXCEPTION_VAR").value_or(L""));
  session->title_without_nul = flag(L"SIMREPLAY_TITLE_NO_NUL");
  if (const auto fps = number_env(L"SIMREPLAY_FPS"); fps && *fps >= 1.0 && *fps <= 1000.0) {
    session->fps = *fps;
  }
  for (const auto& item : split(narrow(env(L"SIMREPLAY_OVERRIDE").value_or(L"")), ';')) {
    const auto equals = item.find('=');
    if (equals == std::string::npos) continue;
    session->overrides[trim(item.substr(0, equals))] =
        std::strtod(item.substr(equals + 1).c_str(), nullptr);
  }
  session->event = event;
  session->rows_begun = session->flight.row_at(session->start_s);
  session->post(open_message(session->flight.sim_version()));

  std::lock_guard guard(sessions_lock);
  const auto key = reinterpret_cast<HANDLE>(next_handle++);
  sessions[key] = std::move(session);
  *handle = key;
  return R_OK;
}

SIMREPLAY_EXPORT HRESULT __stdcall SimConnect_Close(HANDLE handle) {
  const BusyTime busy("SimConnect_Close");
  std::lock_guard guard(sessions_lock);
  if (!find(handle, "SimConnect_Close")) return R_INVALIDARG;
  sessions.erase(handle);
  return R_OK;
}

SIMREPLAY_EXPORT HRESULT __stdcall SimConnect_GetLastSentPacketID(HANDLE handle, DWORD* send_id) {
  const BusyTime busy("SimConnect_GetLastSentPacketID");
  std::lock_guard guard(sessions_lock);
  Session* session = find(handle, "SimConnect_GetLastSentPacketID");
  if (!session) return R_INVALIDARG;
  if (!send_id) return wrong_call("SimConnect_GetLastSentPacketID without a result pointer");
  *send_id = session->send_id;
  return R_OK;
}

SIMREPLAY_EXPORT HRESULT __stdcall SimConnect_AddToDataDefinition(HANDLE handle, DWORD define_id,
                                                                  const char* datum,
                                                                  const char* units, DWORD type,
                                                                  float epsilon, DWORD datum_id) {
  const BusyTime busy("SimConnect_AddToDataDefinition");
  std::lock_guard guard(sessions_lock);
  Session* session = find(handle, "SimConnect_AddToDataDefinition");
  if (!session) return R_INVALIDARG;
  const std::uint32_t sent = ++session->send_id;
  if (!datum) return wrong_call("SimConnect_AddToDataDefinition without a variable name");
  const std::string name = datum;
  if (epsilon != 0.0f) return wrong_call("epsilon " + std::to_string(epsilon) + " for " + name);
  if (datum_id != UNUSED)
    return wrong_call("datum id " + std::to_string(datum_id) + " for " + name);
  if (type != DATATYPE_INT32 && type != DATATYPE_INT64 && type != DATATYPE_FLOAT32 &&
      type != DATATYPE_FLOAT64 && type != DATATYPE_STRING256) {
    return wrong_call("data type " + std::to_string(type) + " for " + name);
  }
  const auto expected = recorded_units(name);
  if (!expected || name == session->exception_datum || !session->holds(name)) {
    session->broken_definitions.insert(define_id);
    session->post_exception(EXCEPTION_NAME_UNRECOGNIZED, sent, 3);
    return R_OK;
  }
  if (type == DATATYPE_STRING256) {
    if (units && *units) return wrong_call("units \"" + std::string(units) + "\" for text " + name);
  } else if (!units || !same_text(units, *expected)) {
    return wrong_call("units \"" + std::string(units ? units : "(null)") + "\" for " + name +
                      ", recorded in \"" + *expected + "\"");
  }
  session->definitions[define_id].push_back({name, type});
  return R_OK;
}

SIMREPLAY_EXPORT HRESULT __stdcall SimConnect_ClearDataDefinition(HANDLE handle, DWORD define_id) {
  const BusyTime busy("SimConnect_ClearDataDefinition");
  std::lock_guard guard(sessions_lock);
  Session* session = find(handle, "SimConnect_ClearDataDefinition");
  if (!session) return R_INVALIDARG;
  ++session->send_id;
  session->definitions.erase(define_id);
  session->broken_definitions.erase(define_id);
  return R_OK;
}

namespace {

HRESULT queue_request(Session* session, std::uint32_t request_id, std::uint32_t define_id,
                      std::uint32_t message_id, const char* function) {
  const std::uint32_t sent = ++session->send_id;
  if (!session->definitions.contains(define_id) &&
      !session->broken_definitions.contains(define_id)) {
    session->post_exception(EXCEPTION_ERROR, sent, 3);
    return wrong_call(std::string(function) + " for undefined data " + std::to_string(define_id));
  }
  session->pending.push_back({request_id, define_id, message_id});
  session->signal();
  return R_OK;
}

}  // namespace

SIMREPLAY_EXPORT HRESULT __stdcall SimConnect_RequestDataOnSimObject(
    HANDLE handle, DWORD request_id, DWORD define_id, DWORD object_id, DWORD period, DWORD flags,
    DWORD origin, DWORD interval, DWORD limit) {
  const BusyTime busy("SimConnect_RequestDataOnSimObject");
  std::lock_guard guard(sessions_lock);
  Session* session = find(handle, "SimConnect_RequestDataOnSimObject");
  if (!session) return R_INVALIDARG;
  if (object_id != 0) return wrong_call("a request for object " + std::to_string(object_id));
  if (period != PERIOD_ONCE && period != PERIOD_SIM_FRAME && period != PERIOD_NEVER) {
    return wrong_call("period " + std::to_string(period) +
                      " (the replay answers one-shot requests and requests of every frame)");
  }
  if (flags != 0 || origin != 0 || interval != 0 || limit != 0) {
    return wrong_call("a request with flags, origin, interval or limit");
  }
  if (period == PERIOD_NEVER) {
    ++session->send_id;
    if (session->every_frame && session->every_frame->request_id == request_id) {
      session->every_frame.reset();
    }
    return R_OK;
  }
  if (period == PERIOD_SIM_FRAME) {
    const std::uint32_t sent = ++session->send_id;
    if (!session->definitions.contains(define_id) &&
        !session->broken_definitions.contains(define_id)) {
      session->post_exception(EXCEPTION_ERROR, sent, 3);
      return wrong_call("SimConnect_RequestDataOnSimObject for undefined data " +
                        std::to_string(define_id));
    }
    // From the next frame on.
    const auto now_frame =
        static_cast<std::int64_t>(std::floor(session->flight_time() * session->fps));
    session->every_frame = Session::FrameRequest{request_id, define_id, now_frame + 1};
    session->signal();
    return R_OK;
  }
  return queue_request(session, request_id, define_id, RECV_ID_SIMOBJECT_DATA,
                       "SimConnect_RequestDataOnSimObject");
}

SIMREPLAY_EXPORT HRESULT __stdcall SimConnect_RequestDataOnSimObjectType(HANDLE handle,
                                                                         DWORD request_id,
                                                                         DWORD define_id,
                                                                         DWORD radius, DWORD type) {
  const BusyTime busy("SimConnect_RequestDataOnSimObjectType");
  std::lock_guard guard(sessions_lock);
  Session* session = find(handle, "SimConnect_RequestDataOnSimObjectType");
  if (!session) return R_INVALIDARG;
  if (radius != 0 || type != 0) return wrong_call("a by-type request for other than the user");
  return queue_request(session, request_id, define_id, RECV_ID_SIMOBJECT_DATA_BYTYPE,
                       "SimConnect_RequestDataOnSimObjectType");
}

namespace {

HRESULT next_message(HANDLE handle, void** data, DWORD* size, const char* function) {
  Session* session = find(handle, function);
  if (!session) return R_INVALIDARG;
  if (!data || !size) return wrong_call(std::string(function) + " without result pointers");
  *data = nullptr;
  *size = 0;
  // Events of the rows begun so far come before the data of this frame, as in the simulator.
  const double t = session->flight_time();
  if (!session->quit && !(session->silent_at && t >= *session->silent_at)) {
    session->deliver_events(t);
  }
  if (!session->pending.empty()) session->run_frame(t);
  session->run_frames(t);
  if (session->outbox.empty()) return R_FAIL;  // nothing waiting
  session->current = std::move(session->outbox.front());
  session->outbox.pop_front();
  *data = session->current.data();
  *size = static_cast<DWORD>(session->current.size());
  return R_OK;
}

}  // namespace

SIMREPLAY_EXPORT HRESULT __stdcall SimConnect_SubscribeToSystemEvent(HANDLE handle, DWORD event_id,
                                                                     const char* name) {
  const BusyTime busy("SimConnect_SubscribeToSystemEvent");
  std::lock_guard guard(sessions_lock);
  Session* session = find(handle, "SimConnect_SubscribeToSystemEvent");
  if (!session) return R_INVALIDARG;
  ++session->send_id;
  if (!name) return wrong_call("SimConnect_SubscribeToSystemEvent without a name");
  session->subscriptions[Session::lower(name)] = event_id;
  return R_OK;
}

SIMREPLAY_EXPORT HRESULT __stdcall SimConnect_RequestSystemState(HANDLE handle, DWORD request_id,
                                                                 const char* state) {
  const BusyTime busy("SimConnect_RequestSystemState");
  std::lock_guard guard(sessions_lock);
  Session* session = find(handle, "SimConnect_RequestSystemState");
  if (!session) return R_INVALIDARG;
  ++session->send_id;
  if (!state) return wrong_call("SimConnect_RequestSystemState without a state name");
  const bool sim = Session::lower(state) == "sim";
  session->post_system_state(request_id,
                             sim ? session->flight.sim_state_at(session->flight_time()) : 0);
  return R_OK;
}

#ifndef SIMREPLAY_INCOMPLETE
SIMREPLAY_EXPORT HRESULT __stdcall SimConnect_GetNextDispatch(HANDLE handle, void** data,
                                                              DWORD* size) {
  const BusyTime busy("SimConnect_GetNextDispatch");
  std::lock_guard guard(sessions_lock);
  return next_message(handle, data, size, "SimConnect_GetNextDispatch");
}
#endif

using DispatchProc = void(__stdcall*)(void*, DWORD, void*);

SIMREPLAY_EXPORT HRESULT __stdcall SimConnect_CallDispatch(HANDLE handle, DispatchProc callback,
                                                           void* context) {
  if (!callback) return wrong_call("SimConnect_CallDispatch without a callback");
  for (;;) {
    std::vector<unsigned char> message;
    {
      const BusyTime busy(
          "SimConnect_CallDispatch");  // the client's callback is not the library's time
      std::lock_guard guard(sessions_lock);
      void* data = nullptr;
      DWORD size = 0;
      const HRESULT result = next_message(handle, &data, &size, "SimConnect_CallDispatch");
      if (result == R_INVALIDARG) return result;
      if (result != R_OK) return R_OK;
      message.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
    }
    callback(message.data(), static_cast<DWORD>(message.size()), context);
  }
}

// Every wrong call so far, one per line; copies up to `capacity` bytes with a NUL and returns the
// full length.
SIMREPLAY_EXPORT std::uint32_t __stdcall SimReplay_Violations(char* buffer,
                                                              std::uint32_t capacity) {
  std::lock_guard guard(violations_lock);
  if (buffer && capacity > 0) {
    const std::size_t n = std::min<std::size_t>(violations.size(), capacity - 1);
    std::memcpy(buffer, violations.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<std::uint32_t>(violations.size());
}

// How many data requests have been made since the library was loaded.
SIMREPLAY_EXPORT std::uint32_t __stdcall SimReplay_SendCount() {
  std::lock_guard guard(sessions_lock);
  std::uint32_t total = 0;
  for (const auto& [handle, session] : sessions)
    total += session->send_id;
  return total;
}
