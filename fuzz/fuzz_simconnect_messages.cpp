// SimConnect receive buffers as the link decodes them: a message never reaches past the bytes the
// library said it holds (AddressSanitizer watches an exact-size copy), a datum is decoded only
// from bytes that are there, text never runs past its field, and an event becomes a typed event
// only for an id the link subscribed.
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <variant>

#include "corvane_skyloom/platform/simconnect_messages.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace corvane_skyloom::platform::simconnect;
  // An exact-size copy, so that a read past the end is caught.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
  if (size > 0) std::memcpy(copy.get(), bytes, size);
  const std::span<const unsigned char> buffer(copy.get(), size);

  const Message message = decode_message(buffer);
  if (const auto* data = std::get_if<DataMessage>(&message)) {
    std::uint32_t declared = 0;
    std::memcpy(&declared, buffer.data(), sizeof declared);
    skyloom_fuzz::require(data->data.data() >= buffer.data() &&
                              data->data.data() + data->data.size() <= buffer.data() + declared,
                          "a data message reaches past its own size");
    for (const std::uint32_t type : {DATATYPE_INT32, DATATYPE_INT64, DATATYPE_FLOAT32,
                                     DATATYPE_FLOAT64, DATATYPE_STRING256, data->define_id}) {
      const auto value = decode_datum(type, data->data);
      skyloom_fuzz::require(
          value.has_value() == (datum_size(type) != 0 && data->data.size() >= datum_size(type)),
          "a datum was decoded from missing bytes, or refused from present ones");
      if (value) {
        if (const auto* text = std::get_if<std::string>(&*value)) {
          skyloom_fuzz::require(text->size() <= 256 && text->find('\0') == std::string::npos,
                                "a text datum ran past its field");
        }
      }
    }
  }
  if (const auto* data = std::get_if<DataMessage>(&message)) {
    for (const std::size_t count :
         {std::size_t{1}, std::size_t{14}, std::size_t{data->define_count}}) {
      const auto frame = decode_frame(*data, count);
      skyloom_fuzz::require(!frame || (frame->size() == count && data->data.size() >= count * 8),
                            "a frame was read from bytes that are not there");
    }
  }
  if (const auto* event = std::get_if<EventMessage>(&message)) {
    if (event->file_name) {
      skyloom_fuzz::require(event->file_name->size() <= PATH_FIELD_BYTES &&
                                event->file_name->find('\0') == std::string::npos,
                            "a file name ran past its field");
    }
    const auto typed = sim_event(*event);
    skyloom_fuzz::require(
        typed.has_value() == (event->event_id >= 1 && event->event_id <= std::size(SYSTEM_EVENTS)),
        "an event id the link never subscribed became an event");
    if (typed) skyloom_fuzz::require(typed->data == event->data, "an event lost its data");
  }
  if (const auto* state = std::get_if<SystemStateMessage>(&message)) {
    skyloom_fuzz::require(state->text.size() <= PATH_FIELD_BYTES,
                          "a state text ran past its field");
    skyloom_fuzz::require(
        sim_event(*state).has_value() == (state->request_id == SIM_STATE_REQUEST_ID),
        "another request's answer became the Sim state");
  }
  return 0;
}
