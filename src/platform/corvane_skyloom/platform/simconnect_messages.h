// The messages SimConnect hands over from its receive queue, decoded by portable code: the link
// on Windows reads them from the library's buffer, and tests and fuzzing reach the same decoding
// everywhere. Declared from the documented interface; every size is checked against the bytes
// that actually arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "corvane_skyloom/platform/simconnect_link.h"

namespace corvane_skyloom::platform::simconnect {

inline constexpr std::uint32_t RECV_ID_EXCEPTION = 1;
inline constexpr std::uint32_t RECV_ID_QUIT = 3;
inline constexpr std::uint32_t RECV_ID_SIMOBJECT_DATA = 8;
inline constexpr std::uint32_t RECV_ID_SIMOBJECT_DATA_BYTYPE = 9;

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

struct ExceptionMessage {
  std::uint32_t exception = 0;
  std::uint32_t send_id = 0;
  std::uint32_t index = 0;
};

struct QuitMessage {};

// A data message; `data` holds the bytes after its fixed part, up to the message's own size.
struct DataMessage {
  std::uint32_t request_id = 0;
  std::uint32_t object_id = 0;
  std::uint32_t define_id = 0;
  std::uint32_t define_count = 0;
  std::span<const unsigned char> data;
};

// Anything the program does not use (open, events, newer messages) or cannot trust (too short, a
// size that does not fit the bytes received) is std::monostate.
using Message = std::variant<std::monostate, ExceptionMessage, QuitMessage, DataMessage>;

// The message at the start of `bytes`, which holds what the library said is available.
Message decode_message(std::span<const unsigned char> bytes);

// The bytes one datum of that type takes in a data message; 0 for a type the program never asks
// for.
std::size_t datum_size(std::uint32_t type);

// The first datum of a data message: numbers as double, text up to its NUL or the end of its
// 256-byte field, as it came. Nothing when the type is unknown or the bytes are too few.
std::optional<SimValue> decode_datum(std::uint32_t type, std::span<const unsigned char> data);

}  // namespace corvane_skyloom::platform::simconnect
