// The Windows SimConnect link against SimReplay, our own SimConnect-compatible library, which the
// build puts next to this executable together with the recorded flights.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <windows.h>

#include <aclapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "corvane_skyloom/dll_trust.h"
#include "corvane_skyloom/platform/simconnect_link.h"
#include "corvane_skyloom/platform/win32/file_security.h"
#include "corvane_skyloom/service_wire.h"
#include "corvane_skyloom/sim.h"
#include "corvane_skyloom/text.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvane_skyloom::platform::make_simconnect_link;
using corvane_skyloom::platform::SimConnectError;
using corvane_skyloom::platform::SimConnectInterrupted;
using corvane_skyloom::platform::SimValue;
using corvane_skyloom::sim::SimConnectSource;
using corvane_skyloom::text::path_to_utf8;
using skyloom_test::ScopedEnv;
using skyloom_test::TempDir;

fs::path exe_dir() {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
  return fs::path(std::wstring(buffer, length)).parent_path();
}

fs::path flight(const char* name) {
  return exe_dir() / "simreplay-flights" / name;
}

// The rows of a recording by column name; comment lines are skipped.
std::vector<std::map<std::string, std::string>> recorded_rows(const char* name) {
  std::ifstream csv(flight(name));
  std::string line;
  while (std::getline(csv, line) && line.starts_with("#")) {
  }
  std::vector<std::string> header;
  for (std::stringstream cells(line); std::getline(cells, line, ',');)
    header.push_back(line);
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(csv, line)) {
    std::map<std::string, std::string> row;
    std::stringstream cells(line);
    for (const auto& column : header)
      std::getline(cells, row[column], ',');
    rows.push_back(std::move(row));
  }
  return rows;
}

// The text of the error that `action` throws, or "" when it throws none.
template <typename Action>
std::string error_of(Action action) {
  try {
    action();
  } catch (const SimConnectError& error) {
    return error.what();
  }
  return "";
}

// The wrong calls the replay has seen since it was loaded.
std::string replay_violations() {
  const HMODULE module = GetModuleHandleW((exe_dir() / L"SimConnect.dll").c_str());
  if (!module) return "";
  using Fn = std::uint32_t(__stdcall*)(char*, std::uint32_t);
  const auto fn =
      reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, "SimReplay_Violations")));
  if (!fn) return "replay library lacks SimReplay_Violations";
  char buffer[4096];
  fn(buffer, sizeof buffer);
  return buffer;
}

std::uint32_t replay_sends() {
  const HMODULE module = GetModuleHandleW((exe_dir() / L"SimConnect.dll").c_str());
  using Fn = std::uint32_t(__stdcall*)();
  const auto fn =
      reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, "SimReplay_SendCount")));
  return fn ? fn() : 0;
}

class SimConnectLinkTest : public testing::Test {
 protected:
  // Each control of the replay starts unset; a test sets the ones it needs.
  ScopedEnv flight_{"SIMREPLAY_FLIGHT", path_to_utf8(flight("circuit.csv"))};
  ScopedEnv speed_{"SIMREPLAY_SPEED", "0"};
  ScopedEnv start_{"SIMREPLAY_START_S", std::nullopt};
  ScopedEnv not_running_{"SIMREPLAY_NOT_RUNNING", std::nullopt};
  ScopedEnv quit_{"SIMREPLAY_QUIT_AT", std::nullopt};
  ScopedEnv silent_{"SIMREPLAY_SILENT_AT", std::nullopt};
  ScopedEnv exception_{"SIMREPLAY_EXCEPTION_VAR", std::nullopt};
  ScopedEnv override_{"SIMREPLAY_OVERRIDE", std::nullopt};
  ScopedEnv no_nul_{"SIMREPLAY_TITLE_NO_NUL", std::nullopt};
  std::shared_ptr<corvane_skyloom::platform::SimConnectLink> link =
      make_simconnect_link({exe_dir()});

  void TearDown() override { EXPECT_EQ(replay_violations(), ""); }
};

// --- finding and loading the library ----------------------------------------------------------

TEST_F(SimConnectLinkTest, SearchesTheProgramFolderThenTheSdks) {
  {
    ScopedEnv sdk2024("MSFS2024_SDK", "D:\\SDK 2024");
    ScopedEnv sdk2020("MSFS_SDK", "E:\\MSFS SDK");
    EXPECT_THAT(corvane_skyloom::platform::simconnect_search_folders(),
                testing::ElementsAre(exe_dir(), fs::path(L"D:\\SDK 2024\\SimConnect SDK\\lib"),
                                     fs::path(L"E:\\MSFS SDK\\SimConnect SDK\\lib"),
                                     fs::path(L"C:\\MSFS 2024 SDK\\SimConnect SDK\\lib"),
                                     fs::path(L"C:\\MSFS SDK\\SimConnect SDK\\lib")));
  }
  ScopedEnv sdk2024("MSFS2024_SDK", std::nullopt);
  ScopedEnv sdk2020("MSFS_SDK", "");
  EXPECT_THAT(corvane_skyloom::platform::simconnect_search_folders(),
              testing::ElementsAre(exe_dir(), fs::path(L"C:\\MSFS 2024 SDK\\SimConnect SDK\\lib"),
                                   fs::path(L"C:\\MSFS SDK\\SimConnect SDK\\lib")));
  // The program's default link finds the copy next to it.
  EXPECT_NO_THROW(make_simconnect_link()->open()->close());
}

// A folder next to this executable, where only its owner may write, removed at the end.
class OwnFolder {
 public:
  explicit OwnFolder(const char* name) : path_(exe_dir() / name) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~OwnFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The trust rules look at every folder up to the drive's root, so a build tree under a folder that
// other users may change (such as /tmp, as Wine sees it) is refused before the folders these tests
// make next to the executable count. The tests that need such a folder trusted skip there.
bool build_folder_trusted() {
  const auto chain = corvane_skyloom::platform::win32::security_chain(exe_dir() / "SimConnect.dll");
  return chain && corvane_skyloom::dll_trust::judge(*chain).trusted;
}
constexpr const char* UNTRUSTED_BUILD_FOLDER =
    "the build folder lies under a folder other users may change; build elsewhere to run this";

TEST_F(SimConnectLinkTest, LoadingFailuresAreToldApart) {
  if (!build_folder_trusted()) GTEST_SKIP() << UNTRUSTED_BUILD_FOLDER;
  TempDir empty_a;
  TempDir empty_b;
  // The broken library lies where nobody else may write, so that loading it is what fails.
  OwnFolder broken("simreplay-broken");
  skyloom_test::write_file(broken.path() / "SimConnect.dll", "MZ this is not a library");
  const std::string a = path_to_utf8(empty_a.path());
  const std::string b = path_to_utf8(empty_b.path());

  EXPECT_EQ(error_of([&] {
              make_simconnect_link({empty_a.path(), empty_b.path()})->open();
            }),
            "SimConnect.dll not found (searched: " + a + "; " + b + ")");

  const std::string unloadable = error_of([&] {
    make_simconnect_link({empty_a.path(), broken.path()})->open();
  });
  EXPECT_TRUE(
      std::regex_match(unloadable, std::regex(R"(SimConnect\.dll could not be loaded \(error \d+; )"
                                              R"(the Visual C\+\+ 2015-2022 x64 runtime may be )"
                                              R"(missing\))")))
      << unloadable;

  const fs::path incomplete = exe_dir() / "simreplay-incomplete";
  EXPECT_EQ(error_of([&] { make_simconnect_link({incomplete})->open(); }),
            "SimConnect.dll at " + path_to_utf8(incomplete / "SimConnect.dll") +
                " lacks SimConnect_GetNextDispatch");

  // A folder without the library is passed over on the way to one that has it.
  EXPECT_NO_THROW(make_simconnect_link({empty_a.path(), exe_dir()})->open()->close());
}

// Lets everyone do everything in a folder and what it will hold, as every signed-in user may
// change a folder created in the root of the system drive.
void open_to_everyone(const fs::path& folder) {
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  PACL old_list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &old_list, nullptr, &descriptor),
            ERROR_SUCCESS);
  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
  PACL new_list = nullptr;
  const DWORD merged = SetEntriesInAclW(1, &access, old_list, &new_list);
  LocalFree(descriptor);
  ASSERT_EQ(merged, ERROR_SUCCESS);
  const DWORD set =
      SetNamedSecurityInfoW(const_cast<LPWSTR>(folder.c_str()), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr, new_list, nullptr);
  LocalFree(new_list);
  ASSERT_EQ(set, ERROR_SUCCESS);
}

// A library outside the program's folder is loaded only when nobody else may change it or the
// folders that lead to it.
TEST_F(SimConnectLinkTest, LibrariesOthersMayChangeAreNotLoaded) {
  if (!build_folder_trusted()) GTEST_SKIP() << UNTRUSTED_BUILD_FOLDER;
  OwnFolder shared("simreplay-shared");
  open_to_everyone(shared.path());
  fs::copy_file(exe_dir() / "SimConnect.dll", shared.path() / "SimConnect.dll");
  const std::string planted = path_to_utf8(shared.path() / "SimConnect.dll");
  skyloom_test::LogCapture log;

  EXPECT_EQ(error_of([&] { make_simconnect_link({shared.path()})->open(); }),
            "SimConnect.dll not found (searched: " + path_to_utf8(shared.path()) + "); " + planted +
                " is writable by other users; not loaded");
  EXPECT_THAT(log.lines(),
              testing::Contains("WARNING " + planted + " is writable by other users; not loaded"));

  // Passed over on the way to one that may be loaded, and the one in use is named.
  log.clear();
  EXPECT_NO_THROW(make_simconnect_link({shared.path(), exe_dir()})->open()->close());
  EXPECT_THAT(log.lines(), testing::Contains("INFO SimConnect library in use: " +
                                             path_to_utf8(exe_dir() / "SimConnect.dll")));

  // A folder of this user's own, outside the program's folder, is fine.
  OwnFolder own("simreplay-own-copy");
  fs::copy_file(exe_dir() / "SimConnect.dll", own.path() / "SimConnect.dll");
  log.clear();
  {
    auto own_link = make_simconnect_link({own.path()});
    auto connection = own_link->open();
    EXPECT_THAT(log.lines(), testing::Contains("INFO SimConnect library in use: " +
                                               path_to_utf8(own.path() / "SimConnect.dll")));
    connection->close();
  }
}

// What the platform reads from the file system's access lists, judged as the link judges it.
TEST(FileSecurity, ChainFromTheFileUpToTheRoot) {
  if (!build_folder_trusted()) GTEST_SKIP() << UNTRUSTED_BUILD_FOLDER;
  namespace dll_trust = corvane_skyloom::dll_trust;
  const auto own = corvane_skyloom::platform::win32::security_chain(exe_dir() / "SimConnect.dll");
  ASSERT_TRUE(own);
  ASSERT_GE(own->size(), 2u);
  EXPECT_TRUE(own->front().path.ends_with("SimConnect.dll")) << own->front().path;
  EXPECT_FALSE(
      fs::path(corvane_skyloom::text::path_from_utf8(own->back().path)).has_relative_path())
      << own->back().path;
  EXPECT_TRUE(dll_trust::judge(*own).trusted);

  OwnFolder shared("simreplay-shared-chain");
  open_to_everyone(shared.path());
  skyloom_test::write_file(shared.path() / "SimConnect.dll", "MZ");
  const auto open_chain =
      corvane_skyloom::platform::win32::security_chain(shared.path() / "SimConnect.dll");
  ASSERT_TRUE(open_chain);
  const auto verdict = dll_trust::judge(*open_chain);
  EXPECT_FALSE(verdict.trusted);
  // The file, when it took the folder's entry over, else the folder itself.
  EXPECT_TRUE(verdict.refused_path.starts_with(path_to_utf8(shared.path())))
      << verdict.refused_path;

  EXPECT_FALSE(corvane_skyloom::platform::win32::security_chain(shared.path() / "missing.dll"));
}

// --- the simulator coming and going -----------------------------------------------------------

TEST_F(SimConnectLinkTest, NotRunningThenRunning) {
  {
    ScopedEnv off("SIMREPLAY_NOT_RUNNING", "1");
    EXPECT_EQ(error_of([&] { link->open(); }), "Microsoft Flight Simulator is not running");
    EXPECT_EQ(error_of([&] { link->open(); }), "Microsoft Flight Simulator is not running");
  }
  auto connection = link->open();
  auto variables = connection->request_variables(std::chrono::milliseconds(200));
  EXPECT_EQ(std::get<double>(variables->get("PLANE_ALTITUDE")), 12.0);
  variables.reset();
  connection->close();
  connection->close();  // harmless
}

TEST_F(SimConnectLinkTest, ReadsEveryKindOfDatum) {
  ScopedEnv start("SIMREPLAY_START_S", "250");  // airborne on the downwind leg
  ScopedEnv replay("SIMREPLAY_FLIGHT", path_to_utf8(flight("high_airfield.csv")));
  auto connection = link->open();
  auto variables = connection->request_variables(std::chrono::milliseconds(200));
  // Row 250 of the recording (FLOAT64, INT32 and STRING256 datums side by side).
  const auto rows = recorded_rows("high_airfield.csv");
  ASSERT_GT(rows.size(), 250u);
  const auto& row = rows[250];

  const std::pair<const char*, const char*> numbers[] = {
      {"PLANE_ALTITUDE", "PLANE ALTITUDE"},
      {"PLANE_ALT_ABOVE_GROUND", "PLANE ALT ABOVE GROUND"},
      {"PLANE_LATITUDE", "PLANE LATITUDE"},
      {"PLANE_LONGITUDE", "PLANE LONGITUDE"},
      {"AIRSPEED_INDICATED", "AIRSPEED INDICATED"},
      {"GROUND_VELOCITY", "GROUND VELOCITY"},
      {"VELOCITY_WORLD_Y", "VELOCITY WORLD Y"},
      {"VERTICAL_SPEED", "VERTICAL SPEED"},
      {"PLANE_HEADING_DEGREES_TRUE", "PLANE HEADING DEGREES TRUE"},
      {"SIM_ON_GROUND", "SIM ON GROUND"},
      {"NUMBER_OF_ENGINES", "NUMBER OF ENGINES"},
      {"ENG_COMBUSTION:1", "GENERAL ENG COMBUSTION:1"},
      {"ENG_COMBUSTION:2", "GENERAL ENG COMBUSTION:2"},
  };
  for (const auto& [name, column] : numbers) {
    SCOPED_TRACE(name);
    const SimValue value = variables->get(name);
    ASSERT_TRUE(std::holds_alternative<double>(value));
    EXPECT_EQ(std::get<double>(value), std::strtod(row.at(column).c_str(), nullptr));
  }
  EXPECT_EQ(std::get<double>(variables->get("ENG_COMBUSTION:3")), 0.0);  // not recorded: off
  EXPECT_EQ(variables->get("TITLE"), SimValue(std::string("Beechcraft King Air 350i Asobo")));
  EXPECT_EQ(error_of([&] { variables->get("PLANE_ALTITUDE_AGL"); }),
            "unknown simulation variable PLANE_ALTITUDE_AGL");
  EXPECT_EQ(error_of([&] { variables->get("ENG_COMBUSTION:0"); }),
            "unknown simulation variable ENG_COMBUSTION:0");
}

TEST_F(SimConnectLinkTest, YoungReadingsAreReusedAndOldOnesFetchedAgain) {
  auto connection = link->open();
  auto variables = connection->request_variables(std::chrono::milliseconds(200));
  (void)variables->get("PLANE_ALTITUDE");
  (void)variables->get("SIM_ON_GROUND");
  const std::uint32_t sent = replay_sends();
  (void)variables->get("PLANE_ALTITUDE");  // microseconds later: from the last reading
  (void)variables->get("SIM_ON_GROUND");
  EXPECT_EQ(replay_sends(), sent);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  (void)variables->get("PLANE_ALTITUDE");  // too old: fetched again, with its recent companion
  EXPECT_EQ(replay_sends(), sent + 2);
  (void)variables->get("SIM_ON_GROUND");
  EXPECT_EQ(replay_sends(), sent + 2);
}

TEST_F(SimConnectLinkTest, QuitEndsTheConnection) {
  ScopedEnv quit("SIMREPLAY_QUIT_AT", "0");
  auto connection = link->open();
  auto variables = connection->request_variables(std::chrono::milliseconds(200));
  EXPECT_EQ(error_of([&] { variables->get("PLANE_ALTITUDE"); }), "Microsoft Flight Simulator quit");
  EXPECT_EQ(error_of([&] { variables->get("SIM_ON_GROUND"); }), "Microsoft Flight Simulator quit");
}

TEST_F(SimConnectLinkTest, SilenceWithoutQuitIsNoticed) {
  ScopedEnv silent("SIMREPLAY_SILENT_AT", "0");
  auto connection = link->open();
  auto variables = connection->request_variables(std::chrono::milliseconds(200));
  const std::string silence = "Microsoft Flight Simulator stopped answering (no data for 5 s)";
  EXPECT_EQ(error_of([&] { variables->get("PLANE_ALTITUDE"); }), silence);
  // Once silent, the connection does not make every later read wait again.
  EXPECT_EQ(error_of([&] { variables->get("SIM_ON_GROUND"); }), silence);
}

TEST_F(SimConnectLinkTest, InterruptCutsAWaitShort) {
  ScopedEnv silent("SIMREPLAY_SILENT_AT", "0");
  auto connection = link->open();
  auto variables = connection->request_variables(std::chrono::milliseconds(200));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    connection->interrupt();
  });
  EXPECT_THROW((void)variables->get("PLANE_ALTITUDE"), SimConnectInterrupted);
  stopper.join();
  EXPECT_THROW((void)variables->get("PLANE_ALTITUDE"), SimConnectInterrupted);
  variables.reset();
  connection->close();
}

TEST_F(SimConnectLinkTest, ExceptionNamesTheVariable) {
  ScopedEnv refused("SIMREPLAY_EXCEPTION_VAR", "VELOCITY WORLD Y");
  auto connection = link->open();
  auto variables = connection->request_variables(std::chrono::milliseconds(200));
  const std::string error = error_of([&] { variables->get("VELOCITY_WORLD_Y"); });
  EXPECT_EQ(error, "SimConnect exception 7 (name unrecognized) for VELOCITY_WORLD_Y");
  EXPECT_EQ(std::get<double>(variables->get("PLANE_ALTITUDE")), 12.0);
  EXPECT_EQ(error_of([&] { variables->get("VELOCITY_WORLD_Y"); }), error);
}

// --- through the simulator source -------------------------------------------------------------

TEST_F(SimConnectLinkTest, SourceCopesWithRefusedAndBrokenValues) {
  skyloom_test::LogCapture log;
  {
    // The world-axis vertical speed refused: the body-axis one stands in.
    ScopedEnv refused("SIMREPLAY_EXCEPTION_VAR", "VELOCITY WORLD Y");
    ScopedEnv start("SIMREPLAY_START_S", "200");
    ScopedEnv values("SIMREPLAY_OVERRIDE", "VERTICAL SPEED=-10.5;AIRSPEED INDICATED=5000");
    SimConnectSource source(link);
    ASSERT_TRUE(source.connect());
    const auto sample = source.read();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->vs_fpm, -630);
    EXPECT_EQ(sample->ias_kt, 700);
  }
  {
    ScopedEnv values("SIMREPLAY_OVERRIDE", "PLANE ALTITUDE=nan");
    SimConnectSource source(link);
    ASSERT_TRUE(source.connect());
    EXPECT_EQ(source.read(), std::nullopt);
    EXPECT_EQ(source.last_error(), "PLANE_ALTITUDE is not a finite number (nan)");
    EXPECT_FALSE(source.connected());
  }
  {
    ScopedEnv no_nul("SIMREPLAY_TITLE_NO_NUL", "1");
    auto connection = link->open();
    auto variables = connection->request_variables(std::chrono::milliseconds(200));
    const SimValue title = variables->get("TITLE");
    ASSERT_TRUE(std::holds_alternative<std::string>(title));
    EXPECT_EQ(std::get<std::string>(title).size(), 256u);  // bounded by its field
    variables.reset();
    connection->close();
    SimConnectSource source(link);
    ASSERT_TRUE(source.connect());
    const auto sample = source.read();
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->aircraft_title, ("Cessna Skyhawk G1000 Asobo" + std::string(94, '#')));
  }
  {
    ScopedEnv quit("SIMREPLAY_QUIT_AT", "0");
    SimConnectSource source(link);
    ASSERT_TRUE(source.connect());
    log.clear();
    EXPECT_EQ(source.read(), std::nullopt);
    EXPECT_THAT(log.lines(), testing::ElementsAre(
                                 "WARNING SimConnect read failed: Microsoft Flight Simulator quit",
                                 "INFO SimConnect disconnected (read failure)"));
  }
}

TEST_F(SimConnectLinkTest, VariableMissingFromTheRecordingIsRefusedAndTheReadGoesOn) {
  TempDir dir;
  const fs::path old_recording = dir.path() / "without_height.csv";
  {
    std::ofstream out(old_recording, std::ios::binary);
    out << "time_s,PLANE LATITUDE,PLANE LONGITUDE,PLANE ALTITUDE,AIRSPEED INDICATED,"
           "GROUND VELOCITY,VELOCITY WORLD Y,VERTICAL SPEED,PLANE HEADING DEGREES TRUE,"
           "SIM ON GROUND,NUMBER OF ENGINES,GENERAL ENG COMBUSTION:1,TITLE\n"
           "0,39.2,-106.8,8200,110,105,-10,-11,2.67,0,1,1,Test aircraft\n";
  }
  ScopedEnv replay("SIMREPLAY_FLIGHT", path_to_utf8(old_recording));
  skyloom_test::LogCapture log;
  SimConnectSource source(link);
  ASSERT_TRUE(source.connect());
  log.clear();
  const auto sample = source.read();
  ASSERT_TRUE(sample) << source.last_error().value_or("");
  EXPECT_EQ(sample->altitude_ft, 8200);
  EXPECT_EQ(sample->height_above_ground_ft, std::nullopt);
  EXPECT_TRUE(source.connected());
  EXPECT_EQ(source.last_error(), std::nullopt);
  EXPECT_THAT(log.lines(), testing::IsEmpty());
}

// Between two rows of a recording, a reading holds the earlier row's ground flag, engines and
// title, and values of the continuous variables between the two rows' (headings on the short arc).
struct Between {
  bool holds = false;
  bool strictly = false;  // some continuous value differs from both rows'
};

Between between(const nlohmann::ordered_json& payload, const std::map<std::string, std::string>& a,
                const std::map<std::string, std::string>& b) {
  const auto number = [](const std::map<std::string, std::string>& row, const char* column) {
    return std::strtod(row.at(column).c_str(), nullptr);
  };
  Between result;
  if (payload["on_ground"] != (number(a, "SIM ON GROUND") != 0.0)) return result;
  if (payload["aircraft_title"] != a.at("TITLE")) return result;
  if (payload["engine_count"] != static_cast<int>(number(a, "NUMBER OF ENGINES"))) return result;
  const std::pair<const char*, double> continuous[] = {{"lat", 1.0},         {"lon", 1.0},
                                                       {"altitude_ft", 1.0}, {"ias_kt", 1.0},
                                                       {"gs_kt", 1.0},       {"vs_fpm", 60.0}};
  const char* columns[] = {"PLANE LATITUDE",     "PLANE LONGITUDE", "PLANE ALTITUDE",
                           "AIRSPEED INDICATED", "GROUND VELOCITY", "VELOCITY WORLD Y"};
  for (std::size_t i = 0; i < std::size(columns); ++i) {
    const auto [key, scale] = continuous[i];
    const double from = number(a, columns[i]) * scale;
    const double to = number(b, columns[i]) * scale;
    const double value = payload[key].get<double>();
    const double slack = std::string(key).starts_with("l") ? 1e-9 : 1.0;  // truncation
    if (value < std::min(from, to) - slack || value > std::max(from, to) + slack) return result;
    if (std::abs(value - from) > slack && std::abs(value - to) > slack) result.strictly = true;
  }
  const auto degrees = [&](const std::map<std::string, std::string>& row) {
    return number(row, "PLANE HEADING DEGREES TRUE") * 57.2957795;
  };
  const auto arc = [](double x, double y) {
    const double d = std::fmod(std::abs(x - y), 360.0);
    return std::min(d, 360.0 - d);
  };
  const double heading = payload["heading_deg"].get<double>();
  if (arc(degrees(a), heading) + arc(heading, degrees(b)) > arc(degrees(a), degrees(b)) + 2.0) {
    return result;
  }
  result.holds = true;
  return result;
}

TEST_F(SimConnectLinkTest, WholeCircuitArrivesBetweenTheRecordedRows) {
  const auto rows = recorded_rows("circuit.csv");
  ASSERT_GT(rows.size(), 300u);

  ScopedEnv speed("SIMREPLAY_SPEED", "40");
  SimConnectSource source;  // the program's own search finds the library next to this test
  ASSERT_TRUE(source.connect());
  ASSERT_TRUE(source.read());  // the first read defines the variables one after another

  std::size_t at = 0;
  bool airborne = false;
  bool landed = false;
  int reads = 0;
  int between_rows = 0;
  // The recording lasts some 420 s: about 10.5 s at forty times the speed.
  const double replay_s = std::strtod(rows.back().at("time_s").c_str(), nullptr) / 40.0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(replay_s);
  while (std::chrono::steady_clock::now() < end) {
    // Older than the refresh period, so every variable comes from one simulator frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
    const auto sample = source.read();
    ASSERT_TRUE(sample) << source.last_error().value_or("");
    ++reads;
    const auto payload = corvane_skyloom::wire::sample_json(*sample);
    const std::size_t from = at;
    Between found;
    while (at + 1 < rows.size() && !(found = between(payload, rows[at], rows[at + 1])).holds)
      ++at;
    ASSERT_LT(at + 1, rows.size()) << "no rows from " << from << " on hold " << payload.dump();
    between_rows += found.strictly;
    airborne = airborne || payload["on_ground"] == false;
    landed = landed || (airborne && payload["on_ground"] == true);
  }
  EXPECT_TRUE(airborne);
  EXPECT_TRUE(landed);
  EXPECT_GT(between_rows, reads / 4) << "the replay moves between rows, not in steps of a second";
  source.disconnect();
}

}  // namespace
