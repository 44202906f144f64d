// The simulator source against a scripted SimConnect link, and the scripted source itself.
// Samples are built with designated initializers; GCC 12 warns about every field left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "corvane_skyloom/service_wire.h"
#include "corvane_skyloom/simconnect_source.h"
#include "support/fake_sim_source.h"
#include "support/log_capture.h"

namespace {

using corvane_skyloom::platform::SimConnectError;
using corvane_skyloom::platform::SimConnectInterrupted;
using corvane_skyloom::platform::SimConnection;
using corvane_skyloom::platform::SimConnectLink;
using corvane_skyloom::platform::SimValue;
using corvane_skyloom::platform::SimVariables;
using corvane_skyloom::sim::FakeSimSource;
using corvane_skyloom::sim::Sample;
using corvane_skyloom::sim::SimConnectSource;
using skyloom_test::LogCapture;
using testing::ElementsAre;
using testing::IsEmpty;

// An answer that carries no value. It differs from a get that throws: for the altitude, no value
// becomes 0, while a throw fails the whole reading.
constexpr SimValue NONE = std::monostate{};

// What the scripted simulator answers, and what the source did with it.
struct Script {
  // Guards the script while a worker reads and another thread closes. Tests with one thread write
  // the fields directly. The lock is given up while a blocked get waits, which is what lets
  // interrupt and close in.
  std::mutex lock;
  // A light aircraft in a gentle descent. The two vertical speeds differ on purpose-sized values:
  // -5 per second gives -300 fpm and -6 would give -360, so a result shows which variable it came
  // from. The heading is in radians, so 1.0 becomes 57 degrees. The transparent comparator lets
  // get look up a string_view without building a string.
  std::map<std::string, SimValue, std::less<>> values = {
      {"PLANE_ALTITUDE", 2500.0},
      {"AIRSPEED_INDICATED", 95.0},
      {"GROUND_VELOCITY", 90.0},
      {"VELOCITY_WORLD_Y", -5.0},
      {"VERTICAL_SPEED", -6.0},
      {"PLANE_HEADING_DEGREES_TRUE", 1.0},
      {"PLANE_LATITUDE", 37.4611},
      {"PLANE_LONGITUDE", -122.115},
      {"SIM_ON_GROUND", 0.0},
      {"NUMBER_OF_ENGINES", 1.0},
      {"ENG_COMBUSTION:1", 1.0},
      {"TITLE", std::string("Cessna Skyhawk G1000 Asobo")},
      {"PLANE_ALT_ABOVE_GROUND", 1480.7},
  };
  std::set<std::string, std::less<>> failing;  // gets of these throw
  // While set, open throws this text, which should then turn up as the source's last error.
  std::optional<std::string> open_error;
  // Makes the step after a successful open fail, when a connection already exists and has to be
  // closed.
  bool request_fails = false;
  bool close_fails = false;
  // Counts attempts, refused ones included, because open adds one before it decides whether to
  // throw.
  int opens = 0;
  // Also counts a close that fails, as the count goes up before the throw.
  int closes = 0;
  // Names in the order of the calls, including gets that went on to throw.
  std::vector<std::string> asked;
  // Concurrency: a get of `block_on` waits until released or interrupted.
  std::string block_on;
  // False models a get that goes on waiting after an interrupt and ends only once it is released.
  bool honour_interrupt = true;
  // True while a get is under way, also during its wait when the lock is free. close looks at it
  // to notice an overlap.
  bool in_get = false;
  // Tells the test that the worker has reached the blocked get, so that the test need not guess
  // with a sleep.
  bool entered = false;
  bool released = false;
  // Set by interrupt and cleared by the next open, so that an old interrupt does not end the reads
  // of a new connection.
  bool interrupted = false;
  bool closed_during_get = false;
  // Serves both directions: the worker announces that it has entered, and the test or interrupt
  // wakes the worker. Each waiter checks its own condition, so a wake-up meant for the other does
  // no harm.
  std::condition_variable changed;
  // The simulator's reports waiting on the connection, and its version once "received".
  std::vector<corvane_skyloom::platform::SimEvent> events;
  std::optional<std::uint32_t> version;

  // Takes no lock, so call it only while no other thread is reading from the script.
  void set(const std::string& name, SimValue value) { values[name] = std::move(value); }
};

// Shares the script with the test, which can therefore change answers between reads and look at
// the counters after the source has dropped its connection.
class ScriptedVariables final : public SimVariables {
 public:
  explicit ScriptedVariables(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // Answers in a fixed order: note the name, honour an earlier interrupt, wait if this name
  // blocks, throw if it is set to fail, and otherwise return the value. A name the script does not
  // know gives no value instead of an error.
  SimValue get(std::string_view name) override {
    // A unique_lock is needed because the wait below has to release the mutex and take it again.
    std::unique_lock guard(script_->lock);
    script_->asked.emplace_back(name);
    // Catches an interrupt that arrived between two gets. Without this check it would be noticed
    // only by a get that blocks.
    if (script_->interrupted && script_->honour_interrupt) throw SimConnectInterrupted();
    script_->in_get = true;
    if (name == script_->block_on) {
      script_->entered = true;
      script_->changed.notify_all();
      // The condition is tested before sleeping, so a release or interrupt that came first is not
      // missed.
      script_->changed.wait(guard, [&] {
        return script_->released || (script_->honour_interrupt && script_->interrupted);
      });
      // A release wins if both flags are set. Reaching this without one means that an interrupt
      // ended the wait.
      if (!script_->released) {
        // Cleared before the throw, since the normal path that clears it is not reached. Left
        // true, it would make the close that follows look like an overlap.
        script_->in_get = false;
        throw SimConnectInterrupted();
      }
    }
    script_->in_get = false;
    if (script_->failing.contains(name))
      throw SimConnectError("no answer for " + std::string(name));
    // IS_SLEW_ACTIVE and the combustion of engines after the first are not in the default script,
    // so they end up here and come back without a value.
    const auto found = script_->values.find(name);
    return found == script_->values.end() ? NONE : found->second;
  }

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedConnection final : public SimConnection {
 public:
  explicit ScriptedConnection(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::unique_ptr<SimVariables> request_variables(std::chrono::milliseconds refresh) override {
    // Pins the refresh interval the source asks for; every test that attaches passes through this
    // check.
    EXPECT_EQ(refresh, std::chrono::milliseconds(200));
    if (script_->request_fails) throw SimConnectError("request object refused");
    return std::make_unique<ScriptedVariables>(script_);
  }
  // Can take the lock even while a get is blocked, because that get gives up the mutex as it
  // waits. Waking the waiter is needed, as setting the flag alone would not make it look again.
  void interrupt() noexcept override {
    std::lock_guard guard(script_->lock);
    script_->interrupted = true;
    script_->changed.notify_all();
  }
  // Hands over the waiting reports and leaves an empty list behind in one step under the lock, so
  // no report is delivered twice.
  std::vector<corvane_skyloom::platform::SimEvent> take_events() override {
    std::lock_guard guard(script_->lock);
    return std::exchange(script_->events, {});
  }
  std::optional<std::uint32_t> simulator_version() const override {
    std::lock_guard guard(script_->lock);
    return script_->version;
  }
  // Records the call before it fails, so a test can tell that a close was tried even when it
  // threw.
  void close() override {
    std::lock_guard guard(script_->lock);
    ++script_->closes;
    // The lock alone does not keep close out of a blocked get, so the overlap is seen by this
    // flag. Keeping the two apart is the task of the source under test.
    if (script_->in_get) script_->closed_during_get = true;
    if (script_->close_fails) throw SimConnectError("close failed");
  }

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedLink final : public SimConnectLink {
 public:
  explicit ScriptedLink(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::unique_ptr<SimConnection> open() override {
    std::lock_guard guard(script_->lock);
    // Counted before the refusal, so refused attempts show up too.
    ++script_->opens;
    if (script_->open_error) throw SimConnectError(*script_->open_error);
    // A new connection starts without the interrupt that ended the one before; otherwise its first
    // get would throw at once.
    script_->interrupted = false;
    return std::make_unique<ScriptedConnection>(script_);
  }

 private:
  std::shared_ptr<Script> script_;
};

// Member order matters. The source is built from the script and so has to follow it. The log comes
// last and is destroyed first, so lines written while the source is being destroyed are no longer
// captured.
class SimConnectSourceTest : public testing::Test {
 protected:
  std::shared_ptr<Script> script = std::make_shared<Script>();
  SimConnectSource source{std::make_shared<ScriptedLink>(script)};
  LogCapture log;

  // Drops the line logged on connecting, so that a test compares just what happens afterwards. The
  // assertion leaves this helper only; the calling test goes on even when it fails.
  void attach() {
    ASSERT_TRUE(source.connect());
    log.clear();
  }
};

// --- conversions ------------------------------------------------------------------------------

struct ConversionRow {
  const char* what;
  std::vector<std::pair<std::string, SimValue>> readings;  // overrides of the default script
  std::vector<std::string> failing;
  nlohmann::ordered_json expected;  // members that must be in the payload with these values
  // Checks that a key is missing, which differs from a key with a zero: a lost vertical speed must
  // not be sent as level flight.
  std::vector<std::string> absent;  // members that must not be in the payload
};

TEST_F(SimConnectSourceTest, ConvertsReadingsToPayloadFields) {
  // 150 single-byte letters here and 130 two-byte letters below both exceed the limit of 120. The
  // accented title must keep 120 characters, which is 240 bytes; a cut at 120 bytes would leave
  // just 60 letters.
  const std::string long_title(150, 'A');
  std::string accented;
  for (int i = 0; i < 130; ++i)
    accented += "\xC3\xA9";  // é, two bytes each
  // Numbers are truncated toward zero before they are wrapped or clamped. A heading of -0.5 is
  // -28.6 degrees, cut to -28 and wrapped to 332; -13.0 is -744.8, cut to -744, which is 336. A
  // vertical speed of -3.99 gives -239.4 and so -239. The fallback speed is used when the world
  // axis has no value or throws, but not when it answers with NaN or text: then the field is
  // absent. One failed combustion read drops engines_running altogether instead of sending a
  // partial count.
  const ConversionRow rows[] = {
      {"defaults",
       {},
       {},
       {{"lat", 37.4611},
        {"lon", -122.115},
        {"altitude_ft", 2500},
        {"ias_kt", 95},
        {"gs_kt", 90},
        {"vs_fpm", -300},
        {"heading_deg", 57},
        {"on_ground", false},
        {"aircraft_title", "Cessna Skyhawk G1000 Asobo"},
        {"engines_running", 1},
        {"engine_count", 1},
        {"sim_connected", true},
        {"phase", "manoeuvring"}},
       {"vs_airborne"}},
      {"negative heading wraps",
       {{"PLANE_HEADING_DEGREES_TRUE", -0.5}},
       {},
       {{"heading_deg", 332}},
       {}},
      {"a full turn truncates to 360, which is 0",
       {{"PLANE_HEADING_DEGREES_TRUE", 6.2832}},
       {},
       {{"heading_deg", 0}},
       {}},
      {"heading without value",
       {{"PLANE_HEADING_DEGREES_TRUE", NONE}},
       {},
       {{"heading_deg", 0}},
       {}},
      {"several turns backwards",
       {{"PLANE_HEADING_DEGREES_TRUE", -13.0}},
       {},
       {{"heading_deg", 336}},
       {}},
      {"world vertical speed 0 is a value", {{"VELOCITY_WORLD_Y", 0.0}}, {}, {{"vs_fpm", 0}}, {}},
      {"fallback when the world axis has no value",
       {{"VELOCITY_WORLD_Y", NONE}, {"VERTICAL_SPEED", 10.5}},
       {},
       {{"vs_fpm", 630}},
       {}},
      {"fallback when the world axis fails",
       {{"VERTICAL_SPEED", 2.0}},
       {"VELOCITY_WORLD_Y"},
       {{"vs_fpm", 120}},
       {}},
      {"truncation toward zero", {{"VELOCITY_WORLD_Y", -3.99}}, {}, {{"vs_fpm", -239}}, {}},
      {"climb clamps",
       {{"VELOCITY_WORLD_Y", 250.0}},
       {},
       {{"vs_fpm", 12000}, {"phase", "climb"}},
       {}},
      {"descent clamps", {{"VELOCITY_WORLD_Y", -250.0}}, {}, {{"vs_fpm", -12000}}, {}},
      {"no vertical speed at all: absent, phase from 0 fpm",
       {{"VELOCITY_WORLD_Y", NONE}, {"VERTICAL_SPEED", NONE}},
       {},
       {{"phase", "manoeuvring"}},
       {"vs_fpm"}},
      {"both vertical speeds fail", {}, {"VELOCITY_WORLD_Y", "VERTICAL_SPEED"}, {}, {"vs_fpm"}},
      {"NaN vertical speed is no reading",
       {{"VELOCITY_WORLD_Y", std::nan("")}},
       {},
       {},
       {"vs_fpm"}},
      {"infinite vertical speed is no reading",
       {{"VELOCITY_WORLD_Y", std::numeric_limits<double>::infinity()}},
       {},
       {},
       {"vs_fpm"}},
      {"text vertical speed is no reading",
       {{"VELOCITY_WORLD_Y", std::string("fast")}},
       {},
       {},
       {"vs_fpm"}},
      {"altitude above the ceiling, level",
       {{"PLANE_ALTITUDE", 70000.0}, {"VELOCITY_WORLD_Y", 0.0}},
       {},
       {{"altitude_ft", 60000}, {"phase", "cruise"}},
       {}},
      {"altitude below the floor", {{"PLANE_ALTITUDE", -2500.0}}, {}, {{"altitude_ft", -2000}}, {}},
      {"altitude truncates toward zero",
       {{"PLANE_ALTITUDE", -10.7}},
       {},
       {{"altitude_ft", -10}},
       {}},
      {"altitude without value", {{"PLANE_ALTITUDE", NONE}}, {}, {{"altitude_ft", 0}}, {}},
      {"phase uses the altitude before clamping",
       {{"PLANE_ALTITUDE", 1e12}, {"VELOCITY_WORLD_Y", 0.0}},
       {},
       {{"altitude_ft", 60000}, {"phase", "cruise"}},
       {}},
      {"15000.9 ft is not above 15000",
       {{"PLANE_ALTITUDE", 15000.9}, {"VELOCITY_WORLD_Y", 0.0}},
       {},
       {{"phase", "manoeuvring"}},
       {}},
      {"15001 ft level is cruise",
       {{"PLANE_ALTITUDE", 15001.0}, {"VELOCITY_WORLD_Y", 0.0}},
       {},
       {{"phase", "cruise"}},
       {}},
      {"speeds clamp low",
       {{"AIRSPEED_INDICATED", -5.5}, {"GROUND_VELOCITY", -0.5}},
       {},
       {{"ias_kt", 0}, {"gs_kt", 0}},
       {}},
      {"speeds clamp high",
       {{"AIRSPEED_INDICATED", 800.0}, {"GROUND_VELOCITY", 1000.0}},
       {},
       {{"ias_kt", 700}, {"gs_kt", 900}},
       {}},
      {"on the ground while climbing",
       {{"SIM_ON_GROUND", 1.0}, {"VELOCITY_WORLD_Y", 33.34}},
       {},
       {{"on_ground", true}, {"vs_fpm", 2000}, {"phase", "ground"}},
       {}},
      {"ground flag without value", {{"SIM_ON_GROUND", NONE}}, {}, {{"on_ground", false}}, {}},
      {"position without value",
       {{"PLANE_LATITUDE", NONE}, {"PLANE_LONGITUDE", NONE}},
       {},
       {{"lat", 0.0}, {"lon", 0.0}},
       {}},
      {"twelve engines cap at eight",
       {{"NUMBER_OF_ENGINES", 12.0}},
       {},
       {{"engine_count", 8}, {"engines_running", 1}},
       {}},
      {"no engines", {{"NUMBER_OF_ENGINES", 0.0}}, {}, {}, {"engine_count", "engines_running"}},
      {"engine count without value",
       {{"NUMBER_OF_ENGINES", NONE}},
       {},
       {},
       {"engine_count", "engines_running"}},
      {"engine count fails", {}, {"NUMBER_OF_ENGINES"}, {}, {"engine_count", "engines_running"}},
      {"fractional engine count truncates",
       {{"NUMBER_OF_ENGINES", 2.7}, {"ENG_COMBUSTION:2", 0.0}},
       {},
       {{"engine_count", 2}, {"engines_running", 1}},
       {}},
      {"third of four combustion reads fails",
       {{"NUMBER_OF_ENGINES", 4.0}, {"ENG_COMBUSTION:2", 1.0}, {"ENG_COMBUSTION:4", 1.0}},
       {"ENG_COMBUSTION:3"},
       {{"engine_count", 4}},
       {"engines_running"}},
      {"combustion without value is off",
       {{"NUMBER_OF_ENGINES", 2.0}, {"ENG_COMBUSTION:1", NONE}},
       {},
       {{"engine_count", 2}, {"engines_running", 0}},
       {}},
      {"title cut to 120 characters",
       {{"TITLE", long_title}},
       {},
       {{"aircraft_title", std::string(120, 'A')}},
       {}},
      {"title cut by characters, not bytes",
       {{"TITLE", accented}},
       {},
       {{"aircraft_title", accented.substr(0, 240)}},
       {}},
      {"invalid UTF-8 dropped",
       {{"TITLE", std::string("Cessna\xFF 172\xE2\x82")}},
       {},
       {{"aircraft_title", "Cessna 172"}},
       {}},
      {"empty title", {{"TITLE", std::string()}}, {}, {}, {"aircraft_title"}},
      {"title without value", {{"TITLE", NONE}}, {}, {}, {"aircraft_title"}},
      {"title of nothing but invalid bytes",
       {{"TITLE", std::string("\xC0\xAF\xFE")}},
       {},
       {},
       {"aircraft_title"}},
  };
  attach();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a script and a source of its own, so that overrides and failures do not carry
    // over into the next row.
    auto fresh = std::make_shared<Script>();
    for (const auto& [name, value] : row.readings)
      fresh->set(name, value);
    for (const auto& name : row.failing)
      fresh->failing.insert(name);
    SimConnectSource probe{std::make_shared<ScriptedLink>(fresh)};
    ASSERT_TRUE(probe.connect());
    const auto sample = probe.read();
    ASSERT_TRUE(sample.has_value());
    const auto payload = corvane_skyloom::wire::sample_json(*sample);
    // Only the listed members are compared. A row names what its override affects, and the first
    // row covers the rest.
    for (const auto& item : row.expected.items()) {
      ASSERT_TRUE(payload.contains(item.key())) << item.key();
      EXPECT_EQ(payload[item.key()], item.value()) << item.key();
    }
    for (const auto& key : row.absent)
      EXPECT_FALSE(payload.contains(key)) << key;
    // Some rows make a variable fail. Those variables are optional to a reading, so the source has
    // to stay attached and keep its error empty.
    EXPECT_TRUE(probe.connected());
    EXPECT_EQ(probe.last_error(), std::nullopt);
  }
}

TEST_F(SimConnectSourceTest, AsksOnlyForTheVariablesItNeeds) {
  // Zero is a valid world speed. A source that took it for a missing value would go on to ask for
  // VERTICAL_SPEED, which is not in the list below.
  script->set("VELOCITY_WORLD_Y", 0.0);
  // Twelve reported engines are capped at eight before the combustion reads, so ENG_COMBUSTION:9
  // and above are not asked for.
  script->set("NUMBER_OF_ENGINES", 12.0);
  attach();
  ASSERT_TRUE(source.read());
  // The order is checked as well as the set. The height and the slew flag come last, after the
  // variables that go into the payload.
  EXPECT_THAT(
      script->asked,
      ElementsAre("PLANE_ALTITUDE", "AIRSPEED_INDICATED", "GROUND_VELOCITY", "VELOCITY_WORLD_Y",
                  "PLANE_HEADING_DEGREES_TRUE", "PLANE_LATITUDE", "PLANE_LONGITUDE",
                  "SIM_ON_GROUND", "NUMBER_OF_ENGINES", "ENG_COMBUSTION:1", "ENG_COMBUSTION:2",
                  "ENG_COMBUSTION:3", "ENG_COMBUSTION:4", "ENG_COMBUSTION:5", "ENG_COMBUSTION:6",
                  "ENG_COMBUSTION:7", "ENG_COMBUSTION:8", "TITLE", "PLANE_ALT_ABOVE_GROUND",
                  "IS_SLEW_ACTIVE"));
}

TEST_F(SimConnectSourceTest, HeightAboveGroundIsReadForTheEngineButNeverSent) {
  struct Row {
    const char* what;
    SimValue reading;
    bool fails;
    std::optional<int> expected;
  };
  // An answer is truncated and then clamped, so -0.9 becomes 0 and 75000 becomes 60000. No value,
  // text, NaN and a refusal all give an empty height, whereas for the altitude a missing value
  // becomes 0 and the other three fail the reading.
  const Row rows[] = {
      {"truncated toward zero", 1480.7, false, 1480},
      {"slightly below the ground", -0.9, false, 0},
      {"clamped like the altitude", 75000.0, false, 60000},
      {"no value", NONE, false, std::nullopt},
      {"text", std::string("high"), false, std::nullopt},
      {"not a number", std::nan(""), false, std::nullopt},
      {"the simulator refuses it", 500.0, true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto fresh = std::make_shared<Script>();
    fresh->set("PLANE_ALT_ABOVE_GROUND", row.reading);
    if (row.fails) fresh->failing.insert("PLANE_ALT_ABOVE_GROUND");
    SimConnectSource probe{std::make_shared<ScriptedLink>(fresh)};
    LogCapture quiet;
    ASSERT_TRUE(probe.connect());
    // Removes the line about connecting. What is left must be empty, as a missing height is not
    // worth a log line.
    quiet.clear();
    const auto sample = probe.read();
    ASSERT_TRUE(sample.has_value()) << "a height that cannot be had never fails the reading";
    EXPECT_EQ(sample->height_above_ground_ft, row.expected);
    // The altitude keeps its default of 2500, which shows that the two heights are not mixed up.
    EXPECT_EQ(sample->altitude_ft, 2500);
    EXPECT_TRUE(probe.connected());
    EXPECT_EQ(probe.last_error(), std::nullopt);
    EXPECT_THAT(quiet.lines(), IsEmpty());
    const auto payload = corvane_skyloom::wire::sample_json(*sample);
    for (const auto& item : payload.items())
      EXPECT_THAT(item.key(), testing::Not(testing::HasSubstr("height"))) << payload.dump();
    // The 14 are the thirteen members checked for the default script plus recorded_at. vs_airborne
    // is not among them because a single full read leaves it empty.
    EXPECT_EQ(payload.size(), 14u) << "the payload keeps its members: " << payload.dump();
  }
}

TEST_F(SimConnectSourceTest, SlewIsReadForTheEngineAndANeverFailingPartOfTheReading) {
  struct Row {
    const char* what;
    SimValue reading;
    bool fails;
    std::optional<bool> expected;
  };
  // The flag has three states, and empty means that the simulator gave nothing usable. NaN
  // therefore gives an empty flag here, while NaN in the ground flag fails the whole reading.
  const Row rows[] = {
      {"slewing", 1.0, false, true},
      {"flying", 0.0, false, false},
      {"no value", NONE, false, std::nullopt},
      {"not a number", std::nan(""), false, std::nullopt},
      {"the simulator does not know it", 1.0, true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto fresh = std::make_shared<Script>();
    fresh->set("IS_SLEW_ACTIVE", row.reading);
    if (row.fails) fresh->failing.insert("IS_SLEW_ACTIVE");
    SimConnectSource probe{std::make_shared<ScriptedLink>(fresh)};
    LogCapture quiet;
    ASSERT_TRUE(probe.connect());
    quiet.clear();
    const auto sample = probe.read();
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->slew_active, row.expected);
    EXPECT_THAT(quiet.lines(), IsEmpty());
    // The size stays at 14 whether the flag is true, false or empty, so the flag does not reach
    // the payload in any state.
    EXPECT_EQ(corvane_skyloom::wire::sample_json(*sample).size(), 14u)
        << "slewing is never uploaded";
  }
}

TEST_F(SimConnectSourceTest, PassesTheSimulatorsReportsAndVersionWhileAttached) {
  using corvane_skyloom::platform::SimEvent;
  using corvane_skyloom::platform::SimEventKind;
  // Asking before the first connect has to give an empty list, as there is no connection to ask.
  EXPECT_THAT(source.take_events(), IsEmpty()) << "detached";
  attach();
  EXPECT_EQ(source.simulator_version(), std::nullopt) << "nothing said yet";
  const std::vector<SimEvent> said = {{SimEventKind::sim, 1}, {SimEventKind::pause_ex1, 8}};
  // Placed in the script only after attaching, as reports that arrive during the connection do.
  script->events = said;
  script->version = 12;
  ASSERT_TRUE(source.read());
  EXPECT_EQ(source.simulator_version(), 12u);
  // The reports come out unchanged and in the order in which they were given. The read before this
  // did not use them up.
  EXPECT_EQ(source.take_events(), said);
  EXPECT_THAT(source.take_events(), IsEmpty()) << "each report is taken once";
  source.disconnect("test");
  EXPECT_EQ(source.simulator_version(), std::nullopt) << "a detached simulator has no version";
}

// --- failures of a full read ------------------------------------------------------------------

TEST_F(SimConnectSourceTest, FailedReadDetachesWithTheFailureText) {
  struct Row {
    const char* what;
    // An override of one value, or nothing when the row makes a get throw instead; each row uses
    // one of the two.
    std::optional<std::pair<std::string, SimValue>> reading;
    std::optional<std::string> failing;
    std::string error;
  };
  // These variables are needed for a reading, so a throw, text, NaN or infinity in any of them
  // ends it. The texts differ by cause: a wrong type gives "is not a number" and a number that is
  // not finite adds its value in brackets. The ground flag has its own wording for NaN because it
  // is turned into a yes or no instead of an integer.
  const Row rows[] = {
      {"altitude fails", std::nullopt, "PLANE_ALTITUDE", "no answer for PLANE_ALTITUDE"},
      {"title fails", std::nullopt, "TITLE", "no answer for TITLE"},
      {"ground flag fails", std::nullopt, "SIM_ON_GROUND", "no answer for SIM_ON_GROUND"},
      {"altitude is text", std::pair<std::string, SimValue>{"PLANE_ALTITUDE", std::string("high")},
       std::nullopt, "PLANE_ALTITUDE is not a number"},
      {"airspeed is NaN", std::pair<std::string, SimValue>{"AIRSPEED_INDICATED", std::nan("")},
       std::nullopt, "AIRSPEED_INDICATED is not a finite number (nan)"},
      {"latitude is infinite",
       std::pair<std::string, SimValue>{"PLANE_LATITUDE", -std::numeric_limits<double>::infinity()},
       std::nullopt, "PLANE_LATITUDE is not a finite number (-inf)"},
      {"heading is NaN",
       std::pair<std::string, SimValue>{"PLANE_HEADING_DEGREES_TRUE", std::nan("")}, std::nullopt,
       "PLANE_HEADING_DEGREES_TRUE is not a finite number (nan)"},
      {"ground flag is NaN", std::pair<std::string, SimValue>{"SIM_ON_GROUND", std::nan("")},
       std::nullopt, "SIM_ON_GROUND is not a number (nan)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto fresh = std::make_shared<Script>();
    if (row.reading) fresh->set(row.reading->first, row.reading->second);
    if (row.failing) fresh->failing.insert(*row.failing);
    SimConnectSource probe{std::make_shared<ScriptedLink>(fresh)};
    ASSERT_TRUE(probe.connect());
    // The fixture's log also captures what the probe writes. Clearing it here removes the line
    // about connecting.
    log.clear();
    EXPECT_EQ(probe.read(), std::nullopt);
    EXPECT_FALSE(probe.connected());
    EXPECT_EQ(probe.last_error(), row.error);
    // The failed read itself has to close the connection, as no one has called disconnect.
    EXPECT_EQ(fresh->closes, 1);
    // The cause is logged before the detachment, and the reason in brackets tells it apart from a
    // requested disconnect.
    EXPECT_THAT(log.lines(), ElementsAre("WARNING SimConnect read failed: " + row.error,
                                         "INFO SimConnect disconnected (read failure)"));
    // Detached now: the next read is quiet and keeps the error.
    log.clear();
    EXPECT_EQ(probe.read(), std::nullopt);
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(probe.last_error(), row.error);
  }
}

// --- connect and disconnect -------------------------------------------------------------------

TEST_F(SimConnectSourceTest, FailedConnectRecordsAndLogsEveryAttempt) {
  script->open_error = "Microsoft Flight Simulator is not running";
  EXPECT_FALSE(source.connect());
  // A second attempt with the same error has to be logged again; repeated failures are not merged
  // into one line.
  EXPECT_FALSE(source.connect());
  EXPECT_FALSE(source.connected());
  EXPECT_EQ(source.last_error(), "Microsoft Flight Simulator is not running");
  EXPECT_THAT(
      log.lines(),
      ElementsAre("INFO MSFS not available yet (Microsoft Flight Simulator is not running)",
                  "INFO MSFS not available yet (Microsoft Flight Simulator is not running)"));
  // Reading without a connection is allowed and gives empty results instead of throwing, so a
  // caller need not check connected first.
  EXPECT_EQ(source.read(), std::nullopt);
  EXPECT_EQ(source.read_vertical_speed(), (corvane_skyloom::sim::VerticalSpeedReading{}));
}

TEST_F(SimConnectSourceTest, RefusedRequestObjectClosesTheConnectionItOpened) {
  // Here the open succeeds and the step after it fails. The connection then belongs to no attached
  // source, so connect itself has to close it, or it would stay open.
  script->request_fails = true;
  EXPECT_FALSE(source.connect());
  EXPECT_FALSE(source.connected());
  EXPECT_EQ(script->closes, 1);
  EXPECT_EQ(source.last_error(), "request object refused");
  EXPECT_THAT(log.lines(), ElementsAre("INFO MSFS not available yet (request object refused)"));
}

TEST_F(SimConnectSourceTest, ConnectClearsTheErrorAndIsIdempotent) {
  script->open_error = "Microsoft Flight Simulator is not running";
  EXPECT_FALSE(source.connect());
  script->open_error.reset();
  log.clear();
  EXPECT_TRUE(source.connect());
  EXPECT_TRUE(source.connected());
  EXPECT_EQ(source.last_error(), std::nullopt);
  // Connecting while attached reports success without opening anything. The two opens counted
  // below are the refused attempt and the one that succeeded.
  EXPECT_TRUE(source.connect());
  EXPECT_EQ(script->opens, 2);
  EXPECT_THAT(log.lines(), ElementsAre("INFO SimConnect connected to Microsoft Flight Simulator"));
}

TEST_F(SimConnectSourceTest, DisconnectLogsOnlyWhenAttachedAndIgnoresAFailedClose) {
  script->open_error = "Microsoft Flight Simulator is not running";
  EXPECT_FALSE(source.connect());
  script->open_error.reset();
  // Nothing is attached after the refused attempt, so this call must add no log line.
  source.disconnect();
  EXPECT_THAT(log.lines(), ElementsAre("INFO MSFS not available yet (Microsoft Flight Simulator "
                                       "is not running)"));
  ASSERT_TRUE(source.connect());
  log.clear();
  // From here on each close throws. The source still has to count as detached, must not pass the
  // exception on, and logs the disconnect as usual.
  script->close_fails = true;
  source.disconnect("app shutdown");
  // The source let go of the connection at the first call although closing it failed, so this one
  // neither closes nor logs again and the count stays at 1.
  source.disconnect();
  EXPECT_FALSE(source.connected());
  EXPECT_EQ(script->closes, 1);
  EXPECT_THAT(log.lines(), ElementsAre("INFO SimConnect disconnected (app shutdown)"));
  EXPECT_EQ(source.read(), std::nullopt);
  // Connecting again opens a new connection.
  EXPECT_TRUE(source.connect());
  EXPECT_EQ(script->opens, 3);  // the refused attempt, the first connection, this one
  // Without an argument the reason in the log is "closed".
  source.disconnect();
  EXPECT_EQ(log.lines().back(), "INFO SimConnect disconnected (closed)");
}

TEST_F(SimConnectSourceTest, DisconnectDoesNotChangeTheLastError) {
  // Text in place of a number is the quickest way to make a read fail, which both records an error
  // and detaches.
  script->set("PLANE_ALTITUDE", std::string("x"));
  attach();
  EXPECT_EQ(source.read(), std::nullopt);
  script->set("PLANE_ALTITUDE", 100.0);
  // Connecting again clears the error of the failed read, so the error checked at the end can come
  // only from the second failure.
  ASSERT_TRUE(source.connect());
  EXPECT_EQ(source.last_error(), std::nullopt);
  script->set("PLANE_ALTITUDE", std::string("x"));
  EXPECT_EQ(source.read(), std::nullopt);
  // The failed read has already detached the source, so this disconnect finds nothing to close.
  // The cause of the failure has to outlast it, as it is what explains the lost connection.
  source.disconnect();
  EXPECT_EQ(source.last_error(), "PLANE_ALTITUDE is not a number");
}

// --- the high-rate read -----------------------------------------------------------------------

TEST_F(SimConnectSourceTest, HighRateReadGivesVerticalSpeedAndGroundFlag) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, SimValue>> readings;
    std::vector<std::string> failing;
    std::optional<int> vs;
    std::optional<bool> on_ground;
  };
  // The two values come as a pair. A missing vertical speed leaves the ground flag usable, but a
  // ground flag that throws or is text empties both, even though the speed of -300 was there to be
  // had. A flag without a value counts as airborne, as in the full read.
  const Row rows[] = {
      {"airborne", {{"VELOCITY_WORLD_Y", -2.5}}, {}, -150, false},
      {"touchdown", {{"VELOCITY_WORLD_Y", -2.5}, {"SIM_ON_GROUND", 1.0}}, {}, -150, true},
      {"fallback", {{"VELOCITY_WORLD_Y", NONE}, {"VERTICAL_SPEED", -4.0}}, {}, -240, false},
      {"no vertical speed",
       {{"VELOCITY_WORLD_Y", NONE}, {"VERTICAL_SPEED", NONE}},
       {},
       std::nullopt,
       false},
      {"ground flag without value", {{"SIM_ON_GROUND", NONE}}, {}, -300, false},
      {"ground flag fails", {}, {"SIM_ON_GROUND"}, std::nullopt, std::nullopt},
      {"ground flag is text",
       {{"SIM_ON_GROUND", std::string("yes")}},
       {},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto fresh = std::make_shared<Script>();
    for (const auto& [name, value] : row.readings)
      fresh->set(name, value);
    for (const auto& name : row.failing)
      fresh->failing.insert(name);
    SimConnectSource probe{std::make_shared<ScriptedLink>(fresh)};
    ASSERT_TRUE(probe.connect());
    log.clear();
    // Forgets whatever was asked while connecting, so that the count below belongs to this one
    // call.
    fresh->asked.clear();
    const auto [vs, on_ground] = probe.read_vertical_speed();
    EXPECT_EQ(vs, row.vs);
    EXPECT_EQ(on_ground, row.on_ground);
    // Three is the longest path: the world axis, the fallback speed and the ground flag. The limit
    // keeps this read cheap enough to be called far more often than the full one.
    EXPECT_LE(fresh->asked.size(), 3u);
    // Never detaches, never logs, never touches the error.
    EXPECT_TRUE(probe.connected());
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(probe.last_error(), std::nullopt);
  }
}

// --- closing while the worker reads -----------------------------------------------------------

TEST_F(SimConnectSourceTest, CloseFromAnotherThreadCutsAWaitingReadShort) {
  // Blocks the title, a late variable, so the read is cut short after most values have already
  // been fetched. They must not come back as half a reading.
  script->block_on = "TITLE";
  attach();
  // Starts with a value, so that finding it empty afterwards proves that the read returned
  // nothing.
  std::optional<Sample> result = Sample{};
  std::thread worker([&] { result = source.read(); });
  {
    std::unique_lock guard(script->lock);
    // Waits until the worker is really inside the blocked get. The condition is checked first, so
    // it does not matter if the worker got there before this thread began to wait.
    script->changed.wait(guard, [&] { return script->entered; });
  }
  // Has to interrupt the connection before it waits for the reading thread. The get would
  // otherwise go on waiting, since nothing in this test releases it, and the two threads would
  // hang.
  source.disconnect("app shutdown");
  worker.join();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_FALSE(source.connected());
  EXPECT_FALSE(script->closed_during_get);
  EXPECT_EQ(script->closes, 1);
  // An interrupt is asked for by the closing side, so it is not recorded as an error, and the log
  // below has no warning about a failed read.
  EXPECT_EQ(source.last_error(), std::nullopt);
  EXPECT_THAT(log.lines(), ElementsAre("INFO SimConnect disconnected (app shutdown)"));
}

TEST_F(SimConnectSourceTest, CloseNeverOverlapsAReadThatCannotBeInterrupted) {
  script->block_on = "PLANE_LATITUDE";
  // The interrupt now has no effect on the get, so the closing thread has to wait for the read to
  // finish by itself.
  script->honour_interrupt = false;
  attach();
  std::thread worker([&] { (void)source.read(); });
  {
    std::unique_lock guard(script->lock);
    script->changed.wait(guard, [&] { return script->entered; });
  }
  // disconnect needs its own thread here: it blocks until the read ends, and this thread still has
  // to release that read.
  std::thread stopper([&] { source.disconnect("app shutdown"); });
  // The pause only makes the overlap likely. If the stopper starts later, the checks below hold
  // all the same, so a slow machine does not make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the stopper queue up
  {
    std::lock_guard guard(script->lock);
    // Set under the lock, so that the change cannot slip in between the worker's check of its
    // condition and its sleep.
    script->released = true;
    script->changed.notify_all();
  }
  worker.join();
  stopper.join();
  // Without the waiting in disconnect, close would have run while the get was still blocked, and
  // this flag would be true.
  EXPECT_FALSE(script->closed_during_get);
  EXPECT_FALSE(source.connected());
  EXPECT_EQ(source.read(), std::nullopt);
  EXPECT_EQ(log.lines().back(), "INFO SimConnect disconnected (app shutdown)");
}

TEST_F(SimConnectSourceTest, ReadsAndClosesFromTwoThreadsStayConsistent) {
  attach();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 300; ++i) {
      // Another disconnect may come between the question and the connect, or right after it. The
      // calls that follow must cope with a detached source, so their results are ignored.
      if (!source.connected()) source.connect();
      (void)source.read();
      (void)source.read_vertical_speed();
      (void)source.last_error();
    }
    done = true;
  });
  // Closes as often as it can for as long as the worker runs, so that disconnects fall at many
  // different points of connecting and reading.
  while (!done) {
    source.disconnect("app shutdown");
    (void)source.last_error();
    std::this_thread::yield();
  }
  worker.join();
  // The worker may have connected again after the last disconnect of the loop. This call closes
  // that connection, so that the counts below can match.
  source.disconnect();
  EXPECT_FALSE(script->closed_during_get);
  // Equal counts mean that no connection was left open and none was closed twice, whichever thread
  // ended it.
  EXPECT_EQ(script->closes, script->opens);
}

// --- the scripted source ----------------------------------------------------------------------

TEST(FakeSimSource, UnavailableNeverConnects) {
  // The second argument makes the source unavailable. It is given a sample all the same, to show
  // that the sample stays out of reach.
  FakeSimSource source({Sample{.altitude_ft = 100}}, false);
  EXPECT_FALSE(source.connect());
  EXPECT_FALSE(source.connected());
  EXPECT_EQ(source.last_error(), "MSFS not running");
  EXPECT_EQ(source.read(), std::nullopt);
  EXPECT_EQ(source.read_vertical_speed(), (corvane_skyloom::sim::VerticalSpeedReading{}));
  // Reads without a connection use up no samples.
  EXPECT_EQ(source.index(), 0u);
}

TEST(FakeSimSource, ReplaysTheGivenSamplesInOrderThenRunsDry) {
  const Sample first{.vs_fpm = -400, .on_ground = false, .recorded_at = "2024-01-01T00:00:01Z"};
  const Sample second{.vs_fpm = -150, .on_ground = true, .recorded_at = "2024-01-01T00:00:02Z"};
  FakeSimSource source({first, second});
  // The read before connecting must not use up the first sample, which is still expected after the
  // connect.
  EXPECT_EQ(source.read(), std::nullopt);  // not connected yet
  ASSERT_TRUE(source.connect());
  LogCapture log;
  // Shows the values of the sample that the next full read will return, without moving on. The
  // full read then advances, so the next call here shows the second sample.
  EXPECT_EQ(source.read_vertical_speed(), std::pair(std::optional(-400), std::optional(false)));
  EXPECT_EQ(source.read(), first);
  EXPECT_EQ(source.read_vertical_speed(), std::pair(std::optional(-150), std::optional(true)));
  EXPECT_EQ(source.read(), second);
  // The index counts the samples handed out, so it is now equal to the length of the script.
  EXPECT_EQ(source.index(), 2u);
  // Out of samples: no more reads, the last one's values stay, and the source stays up.
  EXPECT_EQ(source.read(), std::nullopt);
  EXPECT_EQ(source.read_vertical_speed(), std::pair(std::optional(-150), std::optional(true)));
  EXPECT_TRUE(source.connected());
  source.disconnect("app shutdown");
  EXPECT_FALSE(source.connected());
  // The values of the last sample stay available only while connected; disconnecting empties them.
  EXPECT_EQ(source.read_vertical_speed(), (corvane_skyloom::sim::VerticalSpeedReading{}));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(FakeSimSource, SuccessfulConnectKeepsTheLastErrorAndEmptyScriptReadsNothing) {
  // With no samples the source can still connect, but there is no last sample whose values could
  // stay, so both kinds of read are empty.
  FakeSimSource source({});
  ASSERT_TRUE(source.connect());
  EXPECT_EQ(source.read(), std::nullopt);
  EXPECT_EQ(source.read_vertical_speed(), (corvane_skyloom::sim::VerticalSpeedReading{}));
  EXPECT_EQ(source.last_error(), std::nullopt);
}

}  // namespace
