#include "corvane_skyloom/platform/simconnect_messages.h"

#include <cstring>
#include <string>

namespace corvane_skyloom::platform::simconnect {

namespace {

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

}  // namespace

Message decode_message(std::span<const unsigned char> bytes) {
  if (bytes.size() < RECV_HEADER_BYTES) return std::monostate{};
  const std::uint32_t size = word_at(bytes, 0);
  const std::uint32_t id = word_at(bytes, 8);
  if (size < RECV_HEADER_BYTES || size > bytes.size()) return std::monostate{};
  const auto message = bytes.first(size);
  switch (id) {
    case RECV_ID_EXCEPTION:
      if (size < RECV_EXCEPTION_BYTES) return std::monostate{};
      return ExceptionMessage{word_at(message, 12), word_at(message, 16), word_at(message, 20)};
    case RECV_ID_QUIT:
      return QuitMessage{};
    case RECV_ID_SIMOBJECT_DATA:
    case RECV_ID_SIMOBJECT_DATA_BYTYPE:
      if (size < RECV_SIMOBJECT_DATA_BYTES) return std::monostate{};
      return DataMessage{word_at(message, 12), word_at(message, 16), word_at(message, 20),
                         word_at(message, 36), message.subspan(RECV_SIMOBJECT_DATA_BYTES)};
    default:
      return std::monostate{};
  }
}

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
    default: {
      // The text ends at its NUL or at the end of the field, whichever comes first.
      const auto field = data.first(size);
      const auto* end = static_cast<const unsigned char*>(std::memchr(field.data(), 0, size));
      return std::string(reinterpret_cast<const char*>(field.data()),
                         end ? static_cast<std::size_t>(end - field.data()) : size);
    }
  }
}

}  // namespace corvane_skyloom::platform::simconnect
