// The telemetry sample: the form it is uploaded in, the flight-phase rule and the time stamp.
// Samples are built with designated initializers; GCC 12 warns about every field left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "corvane_skyloom/service_wire.h"
#include "corvane_skyloom/sim.h"

namespace {

using corvane_skyloom::sim::phase_for;
using corvane_skyloom::sim::Sample;
using corvane_skyloom::sim::utc_iso;

// Returns the keys in the order in which they were written. That works because ordered_json keeps
// insertion order; the plain json type sorts its keys, which would hide a change in the order of
// the fields.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items())
    keys.push_back(item.key());
  return keys;
}

TEST(SamplePayload, FullSampleKeepsFieldOrderAndValues) {
  // The phase is given as descent although -150 fpm in the air is manoeuvring by the phase rule.
  // The payload must repeat what the sample holds and not work the phase out again. The fixed
  // recorded_at replaces the time stamped at construction, so the whole text can be compared.
  Sample sample{.lat = 47.458611,
                .lon = 8.555,
                .altitude_ft = 1416,
                .ias_kt = 0,
                .gs_kt = 12,
                .vs_fpm = -150,
                .heading_deg = 0,
                .on_ground = false,
                .aircraft_title = "",
                .engines_running = 0,
                .engine_count = 1,
                .vs_airborne = std::vector<int>{-700, -420, -150},
                .sim_connected = true,
                .phase = "descent",
                .recorded_at = "2024-05-01T10:00:00Z"};
  const auto payload = corvane_skyloom::wire::sample_json(sample);
  EXPECT_THAT(
      keys_of(payload),
      testing::ElementsAre("lat", "lon", "altitude_ft", "ias_kt", "gs_kt", "vs_fpm", "heading_deg",
                           "on_ground", "aircraft_title", "engines_running", "engine_count",
                           "vs_airborne", "sim_connected", "phase", "recorded_at"));
  // Zero, false and empty text are values, not absences.
  EXPECT_EQ(payload.dump(),
            R"({"lat":47.458611,"lon":8.555,"altitude_ft":1416,"ias_kt":0,"gs_kt":12,)"
            R"("vs_fpm":-150,"heading_deg":0,"on_ground":false,"aircraft_title":"",)"
            R"("engines_running":0,"engine_count":1,"vs_airborne":[-700,-420,-150],)"
            R"("sim_connected":true,"phase":"descent","recorded_at":"2024-05-01T10:00:00Z"})");
}

TEST(SamplePayload, AbsentFieldsAreLeftOut) {
  // Just two fields are set. The other three keys come from members that have a default instead of
  // being empty: connected is true, the phase is ground, and recorded_at is the time of
  // construction.
  Sample sample{.altitude_ft = 3000, .on_ground = true};
  const auto payload = corvane_skyloom::wire::sample_json(sample);
  EXPECT_THAT(keys_of(payload), testing::ElementsAre("altitude_ft", "on_ground", "sim_connected",
                                                     "phase", "recorded_at"));
  EXPECT_EQ(payload["sim_connected"], true);
  EXPECT_EQ(payload["phase"], "ground");
}

TEST(SamplePayload, CoordinatesAreWrittenInShortestRoundTripForm) {
  // The values cover a fraction with no exact binary form, coordinates with many digits, a number
  // small enough for an exponent, and zero.
  for (const double value : {0.1, 47.12345678901234, -122.11499999999998, 1e-7, 0.0}) {
    SCOPED_TRACE(value);
    const std::string text = corvane_skyloom::wire::sample_json(Sample{.lat = value}).dump();
    const double back = nlohmann::json::parse(text)["lat"].get<double>();
    EXPECT_EQ(back, value);
    // Zero is the case that matters here: it has to be written as 0.0, because a bare 0 would be
    // parsed as an integer and the type of the field would change with its value.
    EXPECT_TRUE(nlohmann::json::parse(text)["lat"].is_number_float());
  }
  // The round trip alone would also accept 0.10000000000000001, so the shortest text is checked
  // separately.
  EXPECT_EQ(corvane_skyloom::wire::sample_json(Sample{.lat = 0.1})["lat"].dump(), "0.1");
}

TEST(SamplePayload, HoldsItsOwnCopyOfTheTrace) {
  Sample sample{.vs_airborne = std::vector<int>{-300}};
  const auto payload = corvane_skyloom::wire::sample_json(sample);
  // Grows the sample's trace after the payload was made. A payload that referred to the sample's
  // vector would now show two entries.
  sample.vs_airborne->push_back(-200);
  EXPECT_EQ(payload["vs_airborne"].size(), 1u);
}

TEST(SampleTime, RecordedAtIsUtcIsoWithMicrosecondsUnlessZero) {
  using namespace std::chrono;
  const sys_days day = year{2024} / March / 9;
  struct Row {
    system_clock::time_point when;
    const char* text;
  };
  // The fraction is left out when it is zero and otherwise has six digits, so 250 ms become
  // .250000 and a single microsecond .000001. The row just before midnight shows that 999999
  // microseconds are not rounded up into the next day.
  const Row rows[] = {
      {day + hours{13} + minutes{5} + seconds{7}, "2024-03-09T13:05:07Z"},
      {day + hours{13} + minutes{5} + seconds{7} + microseconds{1}, "2024-03-09T13:05:07.000001Z"},
      {day + hours{23} + minutes{59} + seconds{59} + microseconds{999999},
       "2024-03-09T23:59:59.999999Z"},
      {day + milliseconds{250}, "2024-03-09T00:00:00.250000Z"},
      {sys_days{year{1999} / December / 31}, "1999-12-31T00:00:00Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(utc_iso(row.when), row.text);
  }
}

TEST(SampleTime, ConstructionStampsTheCurrentTime) {
  const auto before = std::chrono::system_clock::now();
  const Sample sample;
  // The fraction is optional in the pattern because the clock may happen to stand on a whole
  // second, and utc_iso then writes none.
  const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)");
  EXPECT_TRUE(std::regex_match(sample.recorded_at, form)) << sample.recorded_at;
  // Same date as the clock just before (the format puts the date first).
  EXPECT_EQ(sample.recorded_at.substr(0, 4), utc_iso(before).substr(0, 4));
}

TEST(PhaseFor, FirstRuleThatHoldsDecides) {
  struct Row {
    std::int64_t alt;
    bool on_ground;
    std::int64_t vs;
    const char* phase;
  };
  // The order of the rules is ground, then climb above 500 fpm, descent below -500, cruise above
  // 15000 ft, and manoeuvring for the rest. The limits themselves do not count: 500 fpm is no
  // climb and 15000 ft no cruise. At 30000 ft a climb of 501 fpm is still a climb, because
  // vertical speed is tested before altitude.
  const Row rows[] = {
      {500, true, 2000, "ground"},       {500, true, -2000, "ground"},
      {500, false, 501, "climb"},        {500, false, 500, "manoeuvring"},
      {500, false, -500, "manoeuvring"}, {500, false, -501, "descent"},
      {30000, false, 501, "climb"},      {30000, false, -501, "descent"},
      {15000, false, 0, "manoeuvring"},  {15001, false, 0, "cruise"},
      {15001, false, 500, "cruise"},     {61000, false, 0, "cruise"},
      {-2500, false, 0, "manoeuvring"},
  };
  for (const auto& row : rows) {
    // The rows have no name, so the inputs themselves are put together as the trace.
    SCOPED_TRACE(testing::Message()
                 << row.alt << " ft, ground " << row.on_ground << ", " << row.vs << " fpm");
    EXPECT_EQ(phase_for(row.alt, row.on_ground, row.vs), row.phase);
  }
}

}  // namespace
