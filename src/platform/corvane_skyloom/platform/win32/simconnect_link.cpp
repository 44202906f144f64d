// The SimConnect link on Windows: SimConnect.dll is loaded at run time by full path, and the few
// functions and messages the program uses are declared here from the documented interface. Every
// SimConnect and Win32 type stays inside this file.
//
// Reading model: each variable gets a data definition of its own with one datum, and a reading is
// fetched with a one-shot request. When a variable's reading is too old, every other variable the
// program asked for since it last asked for that one (and lately) is fetched in the same round, so
// a full sample costs one simulator frame, and the high-rate vertical-speed reads between samples
// fetch only themselves, not the whole sample again.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "corvane_skyloom/dll_trust.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/simconnect_link.h"
#include "corvane_skyloom/platform/simconnect_messages.h"
#include "corvane_skyloom/platform/win32/file_security.h"
#include "corvane_skyloom/platform/win32/handle.h"
#include "corvane_skyloom/platform/win32/unicode.h"

namespace corvane_skyloom::platform {

namespace {

// --- The documented SimConnect interface ------------------------------------------------------

constexpr HRESULT SC_E_FAIL = static_cast<HRESULT>(0x80004005);

using simconnect::DATATYPE_FLOAT64;
using simconnect::DATATYPE_INT32;
using simconnect::DATATYPE_STRING256;

constexpr std::uint32_t PERIOD_ONCE = 1;
constexpr std::uint32_t DATA_REQUEST_FLAG_DEFAULT = 0;
constexpr std::uint32_t OBJECT_ID_USER = 0;
constexpr std::uint32_t UNUSED = 0xFFFFFFFF;
constexpr std::uint32_t EXCEPTION_NAME_UNRECOGNIZED = 7;

// The start of every received message; the rest is decoded by simconnect::decode_message.
struct RecvHeader {
  std::uint32_t size;  // the whole message
  std::uint32_t version;
  std::uint32_t id;
};
static_assert(sizeof(RecvHeader) == simconnect::RECV_HEADER_BYTES);

using OpenFn = HRESULT(__stdcall*)(HANDLE*, const char*, HWND, std::uint32_t, HANDLE,
                                   std::uint32_t);
using CloseFn = HRESULT(__stdcall*)(HANDLE);
using AddToDataDefinitionFn = HRESULT(__stdcall*)(HANDLE, std::uint32_t, const char*, const char*,
                                                  std::uint32_t, float, std::uint32_t);
using RequestDataOnSimObjectFn = HRESULT(__stdcall*)(HANDLE, std::uint32_t, std::uint32_t,
                                                     std::uint32_t, std::uint32_t, std::uint32_t,
                                                     std::uint32_t, std::uint32_t, std::uint32_t);
using ClearDataDefinitionFn = HRESULT(__stdcall*)(HANDLE, std::uint32_t);
using GetNextDispatchFn = HRESULT(__stdcall*)(HANDLE, RecvHeader**, std::uint32_t*);
using GetLastSentPacketIdFn = HRESULT(__stdcall*)(HANDLE, std::uint32_t*);
using SubscribeToSystemEventFn = HRESULT(__stdcall*)(HANDLE, std::uint32_t, const char*);
using RequestSystemStateFn = HRESULT(__stdcall*)(HANDLE, std::uint32_t, const char*);

// --- Small Win32 helpers ----------------------------------------------------------------------

using UniqueHandle = win32::Handle;
using UniqueModule = win32::Module;

std::string hresult_text(HRESULT result) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08lX", static_cast<unsigned long>(result));
  return buffer;
}

std::filesystem::path executable_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer).parent_path();
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// --- Loading the library ----------------------------------------------------------------------

struct Library {
  UniqueModule module;
  std::filesystem::path path;  // the file actually loaded
  OpenFn open = nullptr;
  CloseFn close = nullptr;
  AddToDataDefinitionFn add_to_data_definition = nullptr;
  RequestDataOnSimObjectFn request_data_on_sim_object = nullptr;
  ClearDataDefinitionFn clear_data_definition = nullptr;
  GetNextDispatchFn get_next_dispatch = nullptr;
  GetLastSentPacketIdFn get_last_sent_packet_id = nullptr;
  SubscribeToSystemEventFn subscribe_to_system_event = nullptr;
  RequestSystemStateFn request_system_state = nullptr;
};

template <typename Fn>
void resolve(HMODULE module, const char* name, Fn& target, const std::filesystem::path& path) {
  target = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (!target) {
    throw SimConnectError("SimConnect.dll at " + win32::narrow(path.wstring()) + " lacks " + name);
  }
}

std::filesystem::path module_path(HMODULE module) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// Whether a candidate may be loaded: nobody but the system, the administrators, the installer
// service and this user can change it, the folders leading to it, or a link on the way. The
// program's own folder gets no pass: a portable copy may have been unpacked under C:\, where any
// signed-in user may create folders (and the SDKs' default folders lie there too).
bool trusted_candidate(const std::filesystem::path& candidate, const win32::HeldFile& file) {
  const auto facts = win32::candidate_facts(candidate, file);
  return facts && dll_trust::judge(*facts).trusted;
}

[[noreturn]] void throw_unloadable(DWORD code) {
  throw SimConnectError("SimConnect.dll could not be loaded (error " + std::to_string(code) +
                        "; the Visual C++ 2015-2022 x64 runtime may be missing)");
}

// `refused` collects the candidates that were passed over for their permissions; each is logged
// to `log` the first time it is met.
std::shared_ptr<const Library> load_library(const std::vector<std::filesystem::path>& folders,
                                            std::set<std::wstring>& refused, LogSink& log) {
  std::string searched;
  std::string refusals;
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    std::error_code error;
    const std::filesystem::path candidate =
        std::filesystem::absolute(folder / L"SimConnect.dll", error);
    if (!searched.empty()) searched += "; ";
    searched += win32::narrow(folder.wstring());
    if (error) continue;
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;

    // Held open, so the file judged is the file loaded: nobody can write, rename or delete it,
    // and it is loaded from where it really lies, not through a link that could be turned.
    DWORD open_error = 0;
    const auto file = win32::HeldFile::open(candidate, open_error);
    if (!file) {
      if (open_error == ERROR_FILE_NOT_FOUND || open_error == ERROR_PATH_NOT_FOUND) continue;
      throw_unloadable(open_error);
    }
    if (!trusted_candidate(candidate, *file)) {
      const std::string refusal = dll_trust::refusal_text(win32::narrow(candidate.wstring()));
      if (refused.insert(candidate.wstring()).second) log_warning(log, "%s", {refusal});
      refusals += "; " + refusal;
      continue;
    }

    // By full path; its own dependencies come from its folder and System32 only, never from the
    // current folder, PATH or the program's folder.
    const std::filesystem::path& judged = file->final_path();
    HMODULE module = LoadLibraryExW(
        judged.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) throw_unloadable(GetLastError());
    auto library = std::make_shared<Library>();
    library->module.reset(module);
    library->path = module_path(module);
    if (library->path.empty()) library->path = judged;
    resolve(module, "SimConnect_Open", library->open, candidate);
    resolve(module, "SimConnect_Close", library->close, candidate);
    resolve(module, "SimConnect_AddToDataDefinition", library->add_to_data_definition, candidate);
    resolve(module, "SimConnect_RequestDataOnSimObject", library->request_data_on_sim_object,
            candidate);
    resolve(module, "SimConnect_ClearDataDefinition", library->clear_data_definition, candidate);
    resolve(module, "SimConnect_GetNextDispatch", library->get_next_dispatch, candidate);
    resolve(module, "SimConnect_GetLastSentPacketID", library->get_last_sent_packet_id, candidate);
    resolve(module, "SimConnect_SubscribeToSystemEvent", library->subscribe_to_system_event,
            candidate);
    resolve(module, "SimConnect_RequestSystemState", library->request_system_state, candidate);
    return library;
  }
  throw SimConnectError("SimConnect.dll not found (searched: " + searched + ")" + refusals);
}

// --- The program's variables ------------------------------------------------------------------

struct Datum {
  std::string name;   // SimConnect's name
  const char* units;  // nullptr for text
  std::uint32_t type;
};

std::optional<Datum> datum_for(std::string_view name) {
  static const std::map<std::string_view, Datum, std::less<>> table = {
      {"PLANE_ALTITUDE", {"PLANE ALTITUDE", "feet", DATATYPE_FLOAT64}},
      {"PLANE_ALT_ABOVE_GROUND", {"PLANE ALT ABOVE GROUND", "feet", DATATYPE_FLOAT64}},
      {"AIRSPEED_INDICATED", {"AIRSPEED INDICATED", "knots", DATATYPE_FLOAT64}},
      {"GROUND_VELOCITY", {"GROUND VELOCITY", "knots", DATATYPE_FLOAT64}},
      {"VELOCITY_WORLD_Y", {"VELOCITY WORLD Y", "feet per second", DATATYPE_FLOAT64}},
      {"VERTICAL_SPEED", {"VERTICAL SPEED", "feet per second", DATATYPE_FLOAT64}},
      {"PLANE_HEADING_DEGREES_TRUE", {"PLANE HEADING DEGREES TRUE", "radians", DATATYPE_FLOAT64}},
      {"PLANE_LATITUDE", {"PLANE LATITUDE", "degrees", DATATYPE_FLOAT64}},
      {"PLANE_LONGITUDE", {"PLANE LONGITUDE", "degrees", DATATYPE_FLOAT64}},
      {"SIM_ON_GROUND", {"SIM ON GROUND", "bool", DATATYPE_INT32}},
      {"NUMBER_OF_ENGINES", {"NUMBER OF ENGINES", "number", DATATYPE_INT32}},
      {"TITLE", {"TITLE", nullptr, DATATYPE_STRING256}},
      {"IS_SLEW_ACTIVE", {"IS SLEW ACTIVE", "bool", DATATYPE_INT32}},
      // The touchdown's frames.
      {"ABSOLUTE_TIME", {"ABSOLUTE TIME", "seconds", DATATYPE_FLOAT64}},
      {"G_FORCE", {"G FORCE", "gforce", DATATYPE_FLOAT64}},
      {"PLANE_PITCH_DEGREES", {"PLANE PITCH DEGREES", "radians", DATATYPE_FLOAT64}},
      {"PLANE_BANK_DEGREES", {"PLANE BANK DEGREES", "radians", DATATYPE_FLOAT64}},
      {"VELOCITY_BODY_X", {"VELOCITY BODY X", "feet per second", DATATYPE_FLOAT64}},
      {"VELOCITY_BODY_Z", {"VELOCITY BODY Z", "feet per second", DATATYPE_FLOAT64}},
      {"AIRCRAFT_WIND_X", {"AIRCRAFT WIND X", "knots", DATATYPE_FLOAT64}},
      {"AIRCRAFT_WIND_Z", {"AIRCRAFT WIND Z", "knots", DATATYPE_FLOAT64}},
  };
  if (const auto found = table.find(name); found != table.end()) return found->second;
  constexpr std::string_view COMBUSTION = "ENG_COMBUSTION:";
  if (name.starts_with(COMBUSTION)) {
    const std::string_view number = name.substr(COMBUSTION.size());
    const bool digits =
        !number.empty() && number.size() <= 2 &&
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && number != "0" && number.front() != '0') {
      return Datum{"GENERAL ENG COMBUSTION:" + std::string(number), "bool", DATATYPE_INT32};
    }
  }
  return std::nullopt;
}

// --- One connection ---------------------------------------------------------------------------

constexpr auto SILENCE_LIMIT = std::chrono::seconds(5);
constexpr std::string_view QUIT_TEXT = "Microsoft Flight Simulator quit";
constexpr std::string_view SILENCE_TEXT =
    "Microsoft Flight Simulator stopped answering (no data for 5 s)";
// Variables asked for within this time are fetched together with the one that is due.
constexpr auto RECENT_USE = std::chrono::seconds(3);
// Reports of the simulator's state kept for the source; older ones give way when nobody takes them.
constexpr std::size_t MAX_KEPT_EVENTS = 256;

using Clock = std::chrono::steady_clock;

struct Session {
  std::shared_ptr<const Library> library;
  HANDLE handle = nullptr;
  UniqueHandle data_ready;  // signalled by SimConnect when messages wait
  UniqueHandle cancel;      // manual-reset; set by interrupt
  std::atomic<bool> interrupted{false};
  bool closed = false;
  // Set when the simulator has gone (quit or silence): every get fails with it.
  std::optional<std::string> gone;
  // What the simulator said about its own state, not yet taken, and its version.
  std::deque<SimEvent> events;
  std::optional<std::uint32_t> version;

  void keep(const SimEvent& event) {
    if (events.size() >= MAX_KEPT_EVENTS) events.pop_front();
    events.push_back(event);
  }
};

struct Variable {
  std::string name;
  Datum datum;
  std::uint32_t id = 0;  // its definition id and request id
  std::uint32_t define_send_id = UNUSED;
  std::uint32_t request_send_id = UNUSED;
  std::optional<std::string> failure;
  SimValue value;
  bool has_reading = false;
  Clock::time_point received;
  bool pending = false;
  Clock::time_point requested;
  Clock::time_point last_asked;
};

class Win32Variables final : public SimVariables {
 public:
  Win32Variables(std::shared_ptr<Session> session, std::chrono::milliseconds refresh)
      : session_(std::move(session)), refresh_(refresh) {}

  SimValue get(std::string_view name) override {
    check_usable();
    Variable& variable = find_or_define(name);
    if (variable.failure) throw SimConnectError(*variable.failure);
    const auto now = Clock::now();
    const auto asked_before = std::exchange(variable.last_asked, now);
    if (variable.has_reading && now - variable.received < refresh_) return variable.value;

    if (!variable.pending) request(variable, now);
    // What was asked for since this one was last asked for comes with it: a whole sample comes
    // with its first variable, while the high-rate reads between samples bring only each other.
    for (auto& other : variables_) {
      if (&other != &variable && !other.pending && !other.failure && is_stale(other, now) &&
          other.last_asked >= asked_before && now - other.last_asked < RECENT_USE) {
        try {
          request(other, now);
        } catch (const SimConnectError&) {
          // Recorded on that variable; it fails when it is asked for.
        }
      }
    }
    return wait_for(variable);
  }

  void watch_frames(std::span<const std::string_view> names) override {
    check_usable();
    stop_frames();
    // One definition of numbers, made afresh for each watch: the simulator sends it whole.
    const Library& library = *session_->library;
    library.clear_data_definition(session_->handle, simconnect::FRAME_REQUEST_ID);
    frame_width_ = 0;
    for (const std::string_view name : names) {
      const auto datum = datum_for(name);
      if (!datum || datum->type == DATATYPE_STRING256) {
        throw SimConnectError("no frames of the simulation variable " + std::string(name));
      }
      const HRESULT defined = library.add_to_data_definition(
          session_->handle, simconnect::FRAME_REQUEST_ID, datum->name.c_str(), datum->units,
          DATATYPE_FLOAT64, 0.0f, UNUSED);
      if (FAILED(defined)) {
        throw SimConnectError("SimConnect refused the frame variable " + std::string(name) + " (" +
                              hresult_text(defined) + ")");
      }
      ++frame_width_;
    }
    const HRESULT requested = library.request_data_on_sim_object(
        session_->handle, simconnect::FRAME_REQUEST_ID, simconnect::FRAME_REQUEST_ID,
        OBJECT_ID_USER, simconnect::PERIOD_SIM_FRAME, DATA_REQUEST_FLAG_DEFAULT, 0, 0, 0);
    if (FAILED(requested)) {
      session_->gone = "SimConnect frame request failed (" + hresult_text(requested) + ")";
      throw SimConnectError(*session_->gone);
    }
    watching_frames_ = true;
  }

  std::vector<std::vector<double>> take_frames() override {
    if (watching_frames_ && !session_->closed && !session_->gone) pump();
    std::vector<std::vector<double>> taken(frames_.begin(), frames_.end());
    frames_.clear();
    return taken;
  }

  void stop_frames() override {
    if (!watching_frames_) return;
    watching_frames_ = false;
    frames_.clear();
    if (session_->closed || session_->gone) return;
    // Frames already on their way are dropped as they arrive.
    session_->library->request_data_on_sim_object(
        session_->handle, simconnect::FRAME_REQUEST_ID, simconnect::FRAME_REQUEST_ID,
        OBJECT_ID_USER, simconnect::PERIOD_NEVER, DATA_REQUEST_FLAG_DEFAULT, 0, 0, 0);
  }

 private:
  bool is_stale(const Variable& variable, Clock::time_point now) const {
    return !variable.has_reading || now - variable.received >= refresh_;
  }

  void check_usable() const {
    if (session_->closed) throw SimConnectError("SimConnect connection is closed");
    if (session_->interrupted) throw SimConnectInterrupted();
    if (session_->gone) throw SimConnectError(*session_->gone);
  }

  std::uint32_t last_send_id() const {
    std::uint32_t id = UNUSED;
    if (FAILED(session_->library->get_last_sent_packet_id(session_->handle, &id))) return UNUSED;
    return id;
  }

  Variable& find_or_define(std::string_view name) {
    for (auto& variable : variables_) {
      if (variable.name == name) return variable;
    }
    const auto datum = datum_for(name);
    if (!datum) throw SimConnectError("unknown simulation variable " + std::string(name));
    Variable variable;
    variable.name = std::string(name);
    variable.datum = *datum;
    variable.id = static_cast<std::uint32_t>(variables_.size() + 1);
    const HRESULT result = session_->library->add_to_data_definition(
        session_->handle, variable.id, variable.datum.name.c_str(), variable.datum.units,
        variable.datum.type, 0.0f, UNUSED);
    if (FAILED(result)) {
      variable.failure =
          "SimConnect refused the variable " + variable.name + " (" + hresult_text(result) + ")";
    } else {
      variable.define_send_id = last_send_id();
    }
    variables_.push_back(std::move(variable));
    return variables_.back();
  }

  void request(Variable& variable, Clock::time_point now) {
    const HRESULT result = session_->library->request_data_on_sim_object(
        session_->handle, variable.id, variable.id, OBJECT_ID_USER, PERIOD_ONCE,
        DATA_REQUEST_FLAG_DEFAULT, 0, 0, 0);
    if (FAILED(result)) {
      // The pipe to the simulator is broken when a request cannot even be sent.
      session_->gone =
          "SimConnect request for " + variable.name + " failed (" + hresult_text(result) + ")";
      throw SimConnectError(*session_->gone);
    }
    variable.request_send_id = last_send_id();
    variable.pending = true;
    variable.requested = now;
  }

  SimValue wait_for(Variable& variable) {
    const auto deadline = variable.requested + SILENCE_LIMIT;
    for (;;) {
      pump();
      if (session_->interrupted) throw SimConnectInterrupted();
      if (session_->gone) throw SimConnectError(*session_->gone);
      if (variable.failure) throw SimConnectError(*variable.failure);
      if (!variable.pending) return variable.value;
      const auto now = Clock::now();
      if (now >= deadline) {
        session_->gone = std::string(SILENCE_TEXT);
        throw SimConnectError(*session_->gone);
      }
      // Short slices, in case the library does not signal its event.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left.count(), 1, 50));
      const HANDLE events[] = {session_->data_ready.get(), session_->cancel.get()};
      WaitForMultipleObjects(2, events, FALSE, wait);
    }
  }

  void pump() {
    // Bounded, so a library that never runs dry cannot hold the reader forever.
    for (int i = 0; i < 4096; ++i) {
      RecvHeader* data = nullptr;
      std::uint32_t size = 0;
      if (FAILED(session_->library->get_next_dispatch(session_->handle, &data, &size)) || !data) {
        return;
      }
      // The buffer belongs to the library until the next call: handle it now.
      handle(reinterpret_cast<const unsigned char*>(data), size);
    }
  }

  Variable* by_send_id(std::uint32_t send_id) {
    if (send_id == UNUSED) return nullptr;
    for (auto& variable : variables_) {
      if (variable.define_send_id == send_id || variable.request_send_id == send_id) {
        return &variable;
      }
    }
    return nullptr;
  }

  void handle(const unsigned char* bytes, std::uint32_t available) {
    const simconnect::Message message = simconnect::decode_message({bytes, available});
    if (const auto* failure = std::get_if<simconnect::ExceptionMessage>(&message)) {
      Variable* variable = by_send_id(failure->send_id);
      if (!variable) return;  // not about anything this program asked for
      variable->failure =
          "SimConnect exception " + std::to_string(failure->exception) +
          (failure->exception == EXCEPTION_NAME_UNRECOGNIZED ? " (name unrecognized)" : "") +
          " for " + variable->name;
      variable->pending = false;
    } else if (std::holds_alternative<simconnect::QuitMessage>(message)) {
      session_->gone = std::string(QUIT_TEXT);
    } else if (const auto* open = std::get_if<simconnect::OpenMessage>(&message)) {
      session_->version = open->application_version_major;
    } else if (const auto* event = std::get_if<simconnect::EventMessage>(&message)) {
      if (const auto typed = simconnect::sim_event(*event)) session_->keep(*typed);
    } else if (const auto* state = std::get_if<simconnect::SystemStateMessage>(&message)) {
      if (const auto typed = simconnect::sim_event(*state)) session_->keep(*typed);
    } else if (const auto* data = std::get_if<simconnect::DataMessage>(&message)) {
      if (data->request_id == simconnect::FRAME_REQUEST_ID) {
        if (!watching_frames_) return;
        if (auto frame = simconnect::decode_frame(*data, frame_width_)) {
          if (frames_.size() >= MAX_KEPT_FRAMES) frames_.pop_front();
          frames_.push_back(std::move(*frame));
        }
        return;
      }
      if (data->request_id == 0 || data->request_id > variables_.size()) return;
      Variable& variable = variables_[data->request_id - 1];
      if (data->define_id != variable.id || data->define_count < 1) return;
      auto value = simconnect::decode_datum(variable.datum.type, data->data);
      if (!value) return;
      variable.value = std::move(*value);
      variable.has_reading = true;
      variable.received = Clock::now();
      variable.pending = false;
    }
    // Anything else (other events, newer messages) is not for this program.
  }

  std::shared_ptr<Session> session_;
  std::chrono::milliseconds refresh_;
  std::deque<Variable> variables_;  // stable addresses; id = position + 1
  bool watching_frames_ = false;
  std::size_t frame_width_ = 0;
  std::deque<std::vector<double>> frames_;
};

class Win32Connection final : public SimConnection {
 public:
  explicit Win32Connection(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~Win32Connection() override {
    try {
      close();
    } catch (...) {
    }
  }

  std::unique_ptr<SimVariables> request_variables(std::chrono::milliseconds refresh) override {
    if (session_->closed) throw SimConnectError("SimConnect connection is closed");
    return std::make_unique<Win32Variables>(session_, refresh);
  }

  void interrupt() noexcept override {
    session_->interrupted = true;
    SetEvent(session_->cancel.get());
  }

  std::vector<SimEvent> take_events() override {
    std::vector<SimEvent> taken(session_->events.begin(), session_->events.end());
    session_->events.clear();
    return taken;
  }

  std::optional<std::uint32_t> simulator_version() const override { return session_->version; }

  void close() override {
    if (session_->closed) return;
    session_->closed = true;
    const HRESULT result = session_->library->close(session_->handle);
    if (FAILED(result))
      throw SimConnectError("SimConnect_Close failed (" + hresult_text(result) + ")");
  }

 private:
  std::shared_ptr<Session> session_;
};

// Subscribes to the simulator's own reports of its state and asks whether the user is in control
// now; the answers arrive with the data. A refusal costs only those reports: readings go on.
void follow_simulator_state(const Session& session, LogSink& log) {
  const Library& library = *session.library;
  std::uint32_t id = 1;
  for (const auto& event : simconnect::SYSTEM_EVENTS) {
    const HRESULT result = library.subscribe_to_system_event(session.handle, id++, event.name);
    if (FAILED(result)) {
      log_warning(log, "SimConnect refused the system event %s (%s)",
                  {event.name, hresult_text(result)});
    }
  }
  const HRESULT result =
      library.request_system_state(session.handle, simconnect::SIM_STATE_REQUEST_ID, "Sim");
  if (FAILED(result)) {
    log_warning(log, "SimConnect refused the state request Sim (%s)", {hresult_text(result)});
  }
}

class Win32Link final : public SimConnectLink {
 public:
  Win32Link(LogSink& log, std::optional<std::vector<std::filesystem::path>> folders)
      : log_(log), folders_(std::move(folders)) {}

  std::unique_ptr<SimConnection> open() override {
    std::shared_ptr<const Library> library;
    {
      // Loaded once and kept: loading again on every attempt gains nothing.
      std::lock_guard guard(lock_);
      if (!library_) {
        library_ = load_library(folders_ ? *folders_ : simconnect_search_folders(), refused_, log_);
      }
      library = library_;
    }
    auto session = std::make_shared<Session>();
    session->library = library;
    session->data_ready.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    session->cancel.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!session->data_ready || !session->cancel) {
      throw SimConnectError("could not create an event (error " + std::to_string(GetLastError()) +
                            ")");
    }
    HANDLE handle = nullptr;
    const HRESULT result =
        library->open(&handle, "Corvane Skyloom", nullptr, 0, session->data_ready.get(), 0);
    if (result == SC_E_FAIL) throw SimConnectError("Microsoft Flight Simulator is not running");
    if (FAILED(result) || !handle) {
      throw SimConnectError("SimConnect_Open failed (" + hresult_text(result) + ")");
    }
    session->handle = handle;
    log_info(log_, "SimConnect library in use: %s", {win32::narrow(library->path.wstring())});
    auto connection = std::make_unique<Win32Connection>(session);
    follow_simulator_state(*session, log_);
    return connection;
  }

 private:
  LogSink& log_;
  const std::optional<std::vector<std::filesystem::path>> folders_;
  std::mutex lock_;
  std::shared_ptr<const Library> library_;
  std::set<std::wstring> refused_;
};

}  // namespace

std::vector<std::filesystem::path> simconnect_search_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto dir = executable_dir(); !dir.empty()) folders.push_back(std::move(dir));
  for (const char* variable : {"MSFS2024_SDK", "MSFS_SDK"}) {
    if (const auto root = env_var(variable); root && !root->empty()) {
      folders.push_back(std::filesystem::path(win32::widen(*root)) / L"SimConnect SDK" / L"lib");
    }
  }
  folders.emplace_back(L"C:\\MSFS 2024 SDK\\SimConnect SDK\\lib");
  folders.emplace_back(L"C:\\MSFS SDK\\SimConnect SDK\\lib");
  return folders;
}

std::shared_ptr<SimConnectLink> make_simconnect_link(LogSink& log) {
  return std::make_shared<Win32Link>(log, std::nullopt);
}

std::shared_ptr<SimConnectLink> make_simconnect_link(LogSink& log,
                                                     std::vector<std::filesystem::path> folders) {
  return std::make_shared<Win32Link>(log, std::move(folders));
}

}  // namespace corvane_skyloom::platform
