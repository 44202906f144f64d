// The messages SimConnect hands over from its receive queue, decoded by portable code: the link
// on Windows reads them from the library's buffer, and tests and fuzzing reach the same decoding
// everywhere. Declared from the documented interface; every size is checked against the bytes
// that actually arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "corvane_skyloom/platform/simconnect_link.h"

namespace corvane_skyloom::platform::simconnect {

inline constexpr std::uint32_t RECV_ID_EXCEPTION = 1;
inline constexpr std::uint32_t RECV_ID_OPEN = 2;
inline constexpr std::uint32_t RECV_ID_QUIT = 3;
inline constexpr std::uint32_t RECV_ID_EVENT = 4;
inline constexpr std::uint32_t RECV_ID_EVENT_FILENAME = 6;
inline constexpr std::uint32_t RECV_ID_SIMOBJECT_DATA = 8;
inline constexpr std::uint32_t RECV_ID_SIMOBJECT_DATA_BYTYPE = 9;
inline constexpr std::uint32_t RECV_ID_SYSTEM_STATE = 15;

inline constexpr std::uint32_t DATATYPE_INT32 = 1;
inline constexpr std::uint32_t DATATYPE_INT64 = 2;
inline constexpr std::uint32_t DATATYPE_FLOAT32 = 3;
inline constexpr std::uint32_t DATATYPE_FLOAT64 = 4;
inline constexpr std::uint32_t DATATYPE_STRING256 = 9;

// Sizes of the fixed parts: the common header (size, version, id), an exception message and the
// header of a data message, whose first datum follows it.
inline constexpr std::size_t RECV_HEADER_BYTES = 12;
inline constexpr std::size_t RECV_EXCEPTION_BYTES = 24;
inline constexpr std::size_t RECV_SIMOBJECT_DATA_BYTES = 40;
// The open message: header, the application's name (256 bytes), then ten words of versions, the
// application's major version first.
inline constexpr std::size_t RECV_OPEN_BYTES = 308;
inline constexpr std::size_t RECV_OPEN_VERSIONS_OFFSET = 12 + 256;
// An event: header, group id, event id, data. The file-name form adds a 260-byte name and a word
// of flags; a system state answer is header, request id, integer, float and a 260-byte text.
inline constexpr std::size_t RECV_EVENT_BYTES = 24;
inline constexpr std::size_t PATH_FIELD_BYTES = 260;
inline constexpr std::size_t RECV_EVENT_FILENAME_BYTES = RECV_EVENT_BYTES + PATH_FIELD_BYTES + 4;
inline constexpr std::size_t RECV_SYSTEM_STATE_BYTES = 24 + PATH_FIELD_BYTES;

// The system events the link subscribes to, by name; each one's client event id is its position
// here plus one, and the state request for "Sim" uses SIM_STATE_REQUEST_ID.
struct SystemEvent {
  const char* name;
  SimEventKind kind;
};
inline constexpr SystemEvent SYSTEM_EVENTS[] = {
    {"Sim", SimEventKind::sim},
    {"Pause_EX1", SimEventKind::pause_ex1},
    {"SimStart", SimEventKind::sim_start},
    {"SimStop", SimEventKind::sim_stop},
    {"FlightLoaded", SimEventKind::flight_loaded},
    {"Crashed", SimEventKind::crashed},
    {"CrashReset", SimEventKind::crash_reset},
    {"PositionChanged", SimEventKind::position_changed},
};
inline constexpr std::uint32_t SIM_STATE_REQUEST_ID = 0x7FFF0001;

struct ExceptionMessage {
  std::uint32_t exception = 0;
  std::uint32_t send_id = 0;
  std::uint32_t index = 0;
};

struct QuitMessage {};

struct OpenMessage {
  std::uint32_t application_version_major = 0;
  std::uint32_t simconnect_version_major = 0;
};

// An event, plain or with a file name (FlightLoaded); the name ends at its NUL or its field.
struct EventMessage {
  std::uint32_t group_id = 0;
  std::uint32_t event_id = 0;
  std::uint32_t data = 0;
  std::optional<std::string> file_name;
};

// The answer to a system state request.
struct SystemStateMessage {
  std::uint32_t request_id = 0;
  std::uint32_t integer = 0;
  float number = 0.0f;
  std::string text;
};

// A data message; `data` holds the bytes after its fixed part, up to the message's own size.
struct DataMessage {
  std::uint32_t request_id = 0;
  std::uint32_t object_id = 0;
  std::uint32_t define_id = 0;
  std::uint32_t define_count = 0;
  std::span<const unsigned char> data;
};

// Anything the program does not use (other or newer messages) or cannot trust (too short, a size
// that does not fit the bytes received) is std::monostate.
using Message = std::variant<std::monostate, ExceptionMessage, QuitMessage, DataMessage,
                             OpenMessage, EventMessage, SystemStateMessage>;

// The message at the start of `bytes`, which holds what the library said is available.
Message decode_message(std::span<const unsigned char> bytes);

// The typed event behind a subscribed event id or the "Sim" state answer; nothing for anything
// else (another request, an id this program never subscribed).
std::optional<SimEvent> sim_event(const EventMessage& event);
std::optional<SimEvent> sim_event(const SystemStateMessage& state);

// The bytes one datum of that type takes in a data message; 0 for a type the program never asks
// for.
std::size_t datum_size(std::uint32_t type);

// The first datum of a data message: numbers as double, text up to its NUL or the end of its
// 256-byte field, as it came. Nothing when the type is unknown or the bytes are too few.
std::optional<SimValue> decode_datum(std::uint32_t type, std::span<const unsigned char> data);

// The frame request's definition and request id, apart from the one-shot variables' ids (1, 2,
// ...).
inline constexpr std::uint32_t FRAME_REQUEST_ID = 0x7FFF0100;
inline constexpr std::uint32_t PERIOD_NEVER = 0;
inline constexpr std::uint32_t PERIOD_SIM_FRAME = 3;

// One frame of the frame request: `count` FLOAT64 datums, in the order they were defined. Nothing
// when the message is for another request or holds another number of datums or too few bytes.
std::optional<std::vector<double>> decode_frame(const DataMessage& message, std::size_t count);

}  // namespace corvane_skyloom::platform::simconnect
