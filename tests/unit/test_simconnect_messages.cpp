// The messages that tell the simulator's own state, decoded from the bytes SimConnect hands over:
// each layout as documented, every short or lying size refused, texts bounded by their fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "corvane_skyloom/platform/simconnect_messages.h"

namespace {

using namespace corvane_skyloom::platform::simconnect;
using corvane_skyloom::platform::SimEvent;
using corvane_skyloom::platform::SimEventKind;

// A message of `size` bytes (the header saying so) with the given words after the header.
std::vector<unsigned char> message(std::uint32_t id, std::size_t size,
                                   const std::vector<std::uint32_t>& words = {}) {
  // Bytes that no caller sets stay zero, and the tests rely on it: a text copied in without its
  // NUL still ends, and fields that are not given read as 0.
  std::vector<unsigned char> bytes(size, 0);
  const std::uint32_t header[] = {static_cast<std::uint32_t>(size), 4, id};
  std::memcpy(bytes.data(), header, sizeof header);
  // The words begin at byte 12, right after the three header words, so `size` must be at least 12
  // + 4 * words.size(). Seven words, for example, need 40 bytes.
  if (!words.empty()) std::memcpy(bytes.data() + 12, words.data(), words.size() * 4);
  return bytes;
}

TEST(SimConnectMessages, EventsCarryTheirIdAndData) {
  // The words land at bytes 12, 16 and 20. The id is the second (2) and the data the third (8).
  const auto bytes = message(RECV_ID_EVENT, RECV_EVENT_BYTES, {0xFFFFFFFF, 2, 8});
  // The decoded message needs a name of its own, because std::get_if returns a pointer into it.
  const Message decoded = decode_message(bytes);
  const auto* event = std::get_if<EventMessage>(&decoded);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->event_id, 2u);
  EXPECT_EQ(event->data, 8u);
  EXPECT_FALSE(event->file_name);
  EXPECT_EQ(sim_event(*event), (SimEvent{SimEventKind::pause_ex1, 8}));
}

TEST(SimConnectMessages, SubscribedIdsMapToTheirKindsAndNothingElse) {
  // Runs from one below the valid ids to one above them. Ids count from 1, so id 1 is
  // SYSTEM_EVENTS[0], while 0 and size + 1 must map to nothing.
  for (std::uint32_t id = 0; id <= std::size(SYSTEM_EVENTS) + 1; ++id) {
    SCOPED_TRACE(id);
    const auto typed = sim_event(EventMessage{0, id, 1, {}});
    if (id == 0 || id > std::size(SYSTEM_EVENTS)) {
      EXPECT_FALSE(typed);
    } else {
      ASSERT_TRUE(typed);
      EXPECT_EQ(typed->kind, SYSTEM_EVENTS[id - 1].kind);
    }
  }
  // The loop compares the table with itself and would pass in any order. These two lines pin the
  // order, and with it the ids: index 4 is id 5, which the file name test sends.
  EXPECT_EQ(SYSTEM_EVENTS[0].kind, SimEventKind::sim);
  EXPECT_STREQ(SYSTEM_EVENTS[4].name, "FlightLoaded");
}

TEST(SimConnectMessages, FileNameEventsKeepTheNameWithinItsField) {
  auto bytes = message(RECV_ID_EVENT_FILENAME, RECV_EVENT_FILENAME_BYTES, {0, 5, 0});
  const std::string name = "flights\\LOWI.FLT";
  // The name starts where a plain event ends. Its NUL is not copied; the zero fill supplies it.
  std::memcpy(bytes.data() + RECV_EVENT_BYTES, name.data(), name.size());
  auto decoded = decode_message(bytes);
  ASSERT_TRUE(std::holds_alternative<EventMessage>(decoded));
  EXPECT_EQ(std::get<EventMessage>(decoded).file_name, name);
  EXPECT_EQ(sim_event(std::get<EventMessage>(decoded)), (SimEvent{SimEventKind::flight_loaded, 0}));

  // A name without its NUL stops at the end of its 260 bytes, not in the flags after it.
  std::memset(bytes.data() + RECV_EVENT_BYTES, 'A', PATH_FIELD_BYTES);
  // A decoder that ran past the field would return this 'B' as an extra last character.
  bytes[RECV_EVENT_BYTES + PATH_FIELD_BYTES] = 'B';
  decoded = decode_message(bytes);
  EXPECT_EQ(std::get<EventMessage>(decoded).file_name, std::string(PATH_FIELD_BYTES, 'A'));
}

TEST(SimConnectMessages, SimStateAnswerIsTheSimEvent) {
  // The request id is at byte 12 and the integer at 16; the float follows at 20 and the text at
  // 24.
  auto bytes = message(RECV_ID_SYSTEM_STATE, RECV_SYSTEM_STATE_BYTES, {SIM_STATE_REQUEST_ID, 1});
  const float number = 2.5f;
  std::memcpy(bytes.data() + 20, &number, sizeof number);
  std::memcpy(bytes.data() + 24, "x", 1);
  const auto decoded = decode_message(bytes);
  ASSERT_TRUE(std::holds_alternative<SystemStateMessage>(decoded));
  const auto& state = std::get<SystemStateMessage>(decoded);
  EXPECT_EQ(state.integer, 1u);
  EXPECT_EQ(state.number, 2.5f);
  EXPECT_EQ(state.text, "x");
  EXPECT_EQ(sim_event(state), (SimEvent{SimEventKind::sim, 1}));
  // The integer is again 1, so only the request id 7 can make the result empty.
  EXPECT_FALSE(sim_event(SystemStateMessage{7, 1, 0.0f, ""})) << "another request's answer";
}

TEST(SimConnectMessages, OpenMessageGivesTheSimulatorsMajorVersion) {
  auto bytes = message(RECV_ID_OPEN, RECV_OPEN_BYTES);
  // Only words 0 and 4 are 12, so reading a neighbouring word as either major version would fail.
  const std::uint32_t versions[] = {12, 1, 282, 0, 12, 0};
  std::memcpy(bytes.data() + RECV_OPEN_VERSIONS_OFFSET, versions, sizeof versions);
  const auto decoded = decode_message(bytes);
  ASSERT_TRUE(std::holds_alternative<OpenMessage>(decoded));
  EXPECT_EQ(std::get<OpenMessage>(decoded).application_version_major, 12u);
  EXPECT_EQ(std::get<OpenMessage>(decoded).simconnect_version_major, 12u);
}

TEST(SimConnectMessages, ShortOrLyingSizesAreRefused) {
  const struct {
    std::uint32_t id;
    std::size_t full;
  } rows[] = {{RECV_ID_EVENT, RECV_EVENT_BYTES},
              {RECV_ID_EVENT_FILENAME, RECV_EVENT_FILENAME_BYTES},
              {RECV_ID_SYSTEM_STATE, RECV_SYSTEM_STATE_BYTES},
              {RECV_ID_OPEN, RECV_OPEN_BYTES}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_FALSE(std::holds_alternative<std::monostate>(decode_message(message(row.id, row.full))));
    // Here the header agrees with the buffer, as message() writes full - 1 into it, so the refusal
    // must come from the size the layout needs. The lying message below has a header that claims
    // the full size, so there the buffer's real length must decide.
    EXPECT_TRUE(
        std::holds_alternative<std::monostate>(decode_message(message(row.id, row.full - 1))))
        << "one byte short";
    auto lying = message(row.id, row.full);
    lying.pop_back();  // says it is whole, one byte is missing
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decode_message(lying)));
  }
}

// A frame of the every-frame request: its datums, all numbers, in the order they were defined.
TEST(SimConnectMessages, AFrameIsReadOnlyWhenItIsTheFrameRequestsAndWhole) {
  const double values[] = {1.5, -2.25, 40.0};
  // `count` is what the message claims and `datums` what it carries, kept apart so that a row can
  // make them disagree. `datums` may be at most 3, the length of `values`.
  const auto frame_message = [&](std::uint32_t request, std::uint32_t define, std::uint32_t count,
                                 std::size_t datums) {
    auto bytes = message(RECV_ID_SIMOBJECT_DATA, RECV_SIMOBJECT_DATA_BYTES + datums * 8,
                         {request, 0, define, 0, 1, 1, count});
    std::memcpy(bytes.data() + RECV_SIMOBJECT_DATA_BYTES, values, datums * 8);
    return bytes;
  };
  // Each refused row differs from the whole frame in one respect. The last one claims 3 datums but
  // carries 2, which is 16 bytes of values instead of 24.
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    bool read;
  } rows[] = {
      {"whole", frame_message(FRAME_REQUEST_ID, FRAME_REQUEST_ID, 3, 3), true},
      {"another request", frame_message(7, FRAME_REQUEST_ID, 3, 3), false},
      {"another definition", frame_message(FRAME_REQUEST_ID, 7, 3, 3), false},
      {"says two datums", frame_message(FRAME_REQUEST_ID, FRAME_REQUEST_ID, 2, 3), false},
      {"one datum short", frame_message(FRAME_REQUEST_ID, FRAME_REQUEST_ID, 3, 2), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Message decoded = decode_message(row.bytes);
    const auto* data = std::get_if<DataMessage>(&decoded);
    // Even the rows to be refused decode as data messages; turning them down is the work of
    // decode_frame, which is told to expect 3 datums.
    ASSERT_NE(data, nullptr);
    const auto frame = decode_frame(*data, 3);
    ASSERT_EQ(frame.has_value(), row.read);
    // Exact comparison is sound, since all three values have exact binary forms and are copied bit
    // for bit.
    if (frame) EXPECT_EQ(*frame, (std::vector<double>{1.5, -2.25, 40.0}));
  }
}

}  // namespace
