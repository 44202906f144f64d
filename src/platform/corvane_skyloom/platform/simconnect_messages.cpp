/*
 * Turns the raw bytes of SimConnect messages into typed values. decode_message picks the message
 * type by its id and checks the size before it reads that type's fields; what it cannot use
 * becomes std::monostate. The payload of a DataMessage is then read by decode_datum, one value of
 * a given type, or by decode_frame, a row of doubles, while the sim_event overloads turn event and
 * state messages into a SimEvent. Nothing here keeps state between calls.
 */
#include "corvane_skyloom/platform/simconnect_messages.h"

#include <cstring>
#include <iterator>
#include <string>

namespace corvane_skyloom::platform::simconnect {

namespace {

// Copies with memcpy because the field need not be aligned for a direct read. It checks no bounds:
// the caller must know that four bytes exist at `offset`.
std::uint32_t word_at(std::span<const unsigned char> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

template <typename T>
double number_at(std::span<const unsigned char> data) {
  T value;
  std::memcpy(&value, data.data(), sizeof value);
  return static_cast<double>(value);
}

// Text up to its NUL or the end of its field, whichever comes first.
std::string bounded_text(std::span<const unsigned char> field) {
  const auto* end = static_cast<const unsigned char*>(std::memchr(field.data(), 0, field.size()));
  return std::string(reinterpret_cast<const char*>(field.data()),
                     end ? static_cast<std::size_t>(end - field.data()) : field.size());
}

}  // namespace

Message decode_message(std::span<const unsigned char> bytes) {
  if (bytes.size() < RECV_HEADER_BYTES) return std::monostate{};
  const std::uint32_t size = word_at(bytes, 0);
  const std::uint32_t id = word_at(bytes, 8);
  // The size the message states may be smaller than the buffer, and the rest is then cut off; one
  // larger than the buffer is refused, as its fields would lie past the end.
  if (size < RECV_HEADER_BYTES || size > bytes.size()) return std::monostate{};
  const auto message = bytes.first(size);
  switch (id) {
    case RECV_ID_EXCEPTION:
      if (size < RECV_EXCEPTION_BYTES) return std::monostate{};
      return ExceptionMessage{word_at(message, 12), word_at(message, 16), word_at(message, 20)};
    case RECV_ID_QUIT:
      return QuitMessage{};
    case RECV_ID_OPEN:
      if (size < RECV_OPEN_BYTES) return std::monostate{};
      return OpenMessage{word_at(message, RECV_OPEN_VERSIONS_OFFSET),
                         word_at(message, RECV_OPEN_VERSIONS_OFFSET + 16)};
    case RECV_ID_EVENT:
      if (size < RECV_EVENT_BYTES) return std::monostate{};
      return EventMessage{word_at(message, 12), word_at(message, 16), word_at(message, 20), {}};
    case RECV_ID_EVENT_FILENAME:
      if (size < RECV_EVENT_FILENAME_BYTES) return std::monostate{};
      return EventMessage{word_at(message, 12), word_at(message, 16), word_at(message, 20),
                          bounded_text(message.subspan(RECV_EVENT_BYTES, PATH_FIELD_BYTES))};
    case RECV_ID_SYSTEM_STATE: {
      if (size < RECV_SYSTEM_STATE_BYTES) return std::monostate{};
      float number = 0.0f;
      std::memcpy(&number, message.data() + 20, sizeof number);
      return SystemStateMessage{word_at(message, 12), word_at(message, 16), number,
                                bounded_text(message.subspan(24, PATH_FIELD_BYTES))};
    }
    case RECV_ID_SIMOBJECT_DATA:
    case RECV_ID_SIMOBJECT_DATA_BYTYPE:
      if (size < RECV_SIMOBJECT_DATA_BYTES) return std::monostate{};
      // The payload is a view into the caller's buffer, not a copy, so it must be used before that
      // buffer is freed or reused.
      return DataMessage{word_at(message, 12), word_at(message, 16), word_at(message, 20),
                         word_at(message, 36), message.subspan(RECV_SIMOBJECT_DATA_BYTES)};
    default:
      return std::monostate{};
  }
}

// Zero marks a type that cannot be decoded; decode_datum relies on it to refuse such data.
std::size_t datum_size(std::uint32_t type) {
  switch (type) {
    case DATATYPE_INT32:
    case DATATYPE_FLOAT32:
      return 4;
    case DATATYPE_INT64:
    case DATATYPE_FLOAT64:
      return 8;
    case DATATYPE_STRING256:
      return 256;
    default:
      return 0;
  }
}

std::optional<SimValue> decode_datum(std::uint32_t type, std::span<const unsigned char> data) {
  const std::size_t size = datum_size(type);
  if (size == 0 || data.size() < size) return std::nullopt;
  switch (type) {
    case DATATYPE_INT32:
      return number_at<std::int32_t>(data);
    case DATATYPE_INT64:
      return number_at<std::int64_t>(data);
    case DATATYPE_FLOAT32:
      return number_at<float>(data);
    case DATATYPE_FLOAT64:
      return number_at<double>(data);
    // Only DATATYPE_STRING256 gets here, because types of size 0 returned above.
    default:
      return bounded_text(data.first(size));
  }
}

// Dividing the payload size avoids an overflow that count * 8 could have. For a count of 3, 23
// bytes give 23 / 8 = 2 and are refused, while 24 or more pass and the surplus is ignored.
std::optional<std::vector<double>> decode_frame(const DataMessage& message, std::size_t count) {
  if (message.request_id != FRAME_REQUEST_ID || message.define_id != FRAME_REQUEST_ID ||
      message.define_count != count || message.data.size() / 8 < count) {
    return std::nullopt;
  }
  std::vector<double> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    values.push_back(number_at<double>(message.data.subspan(i * 8, 8)));
  }
  return values;
}

// Event ids are positions in SYSTEM_EVENTS counted from 1, so id 1 takes entry 0. Id 0 must be
// refused first, or the subtraction would wrap around.
std::optional<SimEvent> sim_event(const EventMessage& event) {
  constexpr std::size_t COUNT = std::size(SYSTEM_EVENTS);
  if (event.event_id == 0 || event.event_id > COUNT) return std::nullopt;
  return SimEvent{SYSTEM_EVENTS[event.event_id - 1].kind, event.data};
}

// The answer to the state request becomes the same kind of event as a later change, so a reader
// handles both alike.
std::optional<SimEvent> sim_event(const SystemStateMessage& state) {
  if (state.request_id != SIM_STATE_REQUEST_ID) return std::nullopt;
  return SimEvent{SimEventKind::sim, state.integer};
}

}  // namespace corvane_skyloom::platform::simconnect
