// The Windows SimConnect link against SimReplay, our own SimConnect-compatible library, which the
// build puts next to this executable together with the recorded flights.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <windows.h>

#include <aclapi.h>
#include <winioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "corvane_skyloom/dll_trust.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/simconnect_link.h"
#include "corvane_skyloom/platform/win32/file_security.h"
#include "corvane_skyloom/service_wire.h"
#include "corvane_skyloom/simconnect_source.h"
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

// The libraries these tests load, in folders of their own that nobody else may change, wherever
// the build tree lies (under Wine, a tree under /tmp is open to everyone).
class TrustedLibraries {
 public:
  TrustedLibraries() {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(sdk_lib());
    fs::copy_file(exe_dir() / "SimConnect.dll", replay());
    fs::create_directories(root_ / "incomplete");
    fs::copy_file(exe_dir() / "simreplay-incomplete" / "SimConnect.dll", incomplete());
  }
  // A folder laid out as an SDK: MSFS_SDK names it, the library lies in its SimConnect SDK\lib.
  const fs::path& sdk() const { return root_; }
  fs::path sdk_lib() const { return root_ / "SimConnect SDK" / "lib"; }
  fs::path replay() const { return sdk_lib() / "SimConnect.dll"; }
  fs::path incomplete() const { return root_ / "incomplete" / "SimConnect.dll"; }
  // A folder in here, made when first asked for.
  fs::path folder(const char* name) const {
    fs::create_directories(root_ / name);
    return root_ / name;
  }

 private:
  TempDir dir_;
  fs::path root_;
};

const TrustedLibraries& trusted() {
  static const TrustedLibraries libraries;
  return libraries;
}

// The wrong calls the replay has seen since it was loaded.
std::string replay_violations() {
  const HMODULE module = GetModuleHandleW(trusted().replay().c_str());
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
  const HMODULE module = GetModuleHandleW(trusted().replay().c_str());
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
      make_simconnect_link(corvane_skyloom::get_logger(), {trusted().sdk_lib()});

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
  // The program's default search finds the copy next to it or, when others may change the
  // program's folder, the SDK's.
  ScopedEnv sdk("MSFS_SDK", path_to_utf8(trusted().sdk()));
  EXPECT_NO_THROW(make_simconnect_link(corvane_skyloom::get_logger())->open()->close());
}

// Every folder must be trusted all the way up, so the folders these tests make are made in the
// trusted one, not beside the executable.
void expect_trusted(const fs::path& file) {
  namespace dll_trust = corvane_skyloom::dll_trust;
  const auto chain = corvane_skyloom::platform::win32::security_chain(file);
  ASSERT_TRUE(chain) << path_to_utf8(file);
  const auto verdict = dll_trust::judge(*chain);
  ASSERT_TRUE(verdict.trusted) << verdict.refused_path << " may be changed by others";
}

TEST_F(SimConnectLinkTest, LoadingFailuresAreToldApart) {
  expect_trusted(trusted().replay());
  TempDir empty_a;
  TempDir empty_b;
  // The broken library lies where nobody else may write, so that loading it is what fails.
  const fs::path broken = trusted().folder("broken");
  skyloom_test::write_file(broken / "SimConnect.dll", "MZ this is not a library");
  const std::string a = path_to_utf8(empty_a.path());
  const std::string b = path_to_utf8(empty_b.path());

  EXPECT_EQ(error_of([&] {
              make_simconnect_link(corvane_skyloom::get_logger(), {empty_a.path(), empty_b.path()})
                  ->open();
            }),
            "SimConnect.dll not found (searched: " + a + "; " + b + ")");

  const std::string unloadable = error_of([&] {
    make_simconnect_link(corvane_skyloom::get_logger(), {empty_a.path(), broken})->open();
  });
  EXPECT_TRUE(
      std::regex_match(unloadable, std::regex(R"(SimConnect\.dll could not be loaded \(error \d+; )"
                                              R"(the Visual C\+\+ 2015-2022 x64 runtime may be )"
                                              R"(missing\))")))
      << unloadable;

  const fs::path incomplete = trusted().incomplete().parent_path();
  EXPECT_EQ(
      error_of([&] { make_simconnect_link(corvane_skyloom::get_logger(), {incomplete})->open(); }),
      "SimConnect.dll at " + path_to_utf8(incomplete / "SimConnect.dll") +
          " lacks SimConnect_GetNextDispatch");

  // A folder without the library is passed over on the way to one that has it.
  EXPECT_NO_THROW(
      make_simconnect_link(corvane_skyloom::get_logger(), {empty_a.path(), trusted().sdk_lib()})
          ->open()
          ->close());
}

// Lets everyone do everything in a folder and what it will hold, as every signed-in user may
// change a folder created in the root of the system drive; or only what `rights` allow, in the
// folder itself.
void open_to_everyone(const fs::path& folder, DWORD rights = GENERIC_ALL) {
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  PACL old_list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &old_list, nullptr, &descriptor),
            ERROR_SUCCESS);
  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = rights;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance =
      rights == GENERIC_ALL ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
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
  const fs::path shared = trusted().folder("shared");
  open_to_everyone(shared);
  fs::copy_file(trusted().replay(), shared / "SimConnect.dll");
  const std::string planted = path_to_utf8(shared / "SimConnect.dll");
  skyloom_test::LogCapture log;

  EXPECT_EQ(
      error_of([&] { make_simconnect_link(corvane_skyloom::get_logger(), {shared})->open(); }),
      "SimConnect.dll not found (searched: " + path_to_utf8(shared) + "); " + planted +
          " is writable by other users; not loaded");
  EXPECT_THAT(log.lines(),
              testing::Contains("WARNING " + planted + " is writable by other users; not loaded"));

  // Passed over on the way to one that may be loaded, and the one in use is named.
  log.clear();
  EXPECT_NO_THROW(make_simconnect_link(corvane_skyloom::get_logger(), {shared, trusted().sdk_lib()})
                      ->open()
                      ->close());
  EXPECT_THAT(log.lines(), testing::Contains("INFO SimConnect library in use: " +
                                             path_to_utf8(trusted().replay())));

  // Another folder of this user's own is fine.
  const fs::path own = trusted().folder("own-copy");
  fs::copy_file(trusted().replay(), own / "SimConnect.dll");
  log.clear();
  {
    auto own_link = make_simconnect_link(corvane_skyloom::get_logger(), {own});
    auto connection = own_link->open();
    EXPECT_THAT(log.lines(), testing::Contains("INFO SimConnect library in use: " +
                                               path_to_utf8(own / "SimConnect.dll")));
    connection->close();
  }
}

// What the platform reads from the file system's access lists, judged as the link judges it.
TEST(FileSecurity, ChainFromTheFileUpToTheRoot) {
  namespace dll_trust = corvane_skyloom::dll_trust;
  using corvane_skyloom::platform::win32::security_chain;
  const auto own = security_chain(trusted().replay());
  ASSERT_TRUE(own);
  ASSERT_GE(own->size(), 2u);
  EXPECT_EQ(own->front().path, path_to_utf8(trusted().replay()));
  EXPECT_FALSE(
      fs::path(corvane_skyloom::text::path_from_utf8(own->back().path)).has_relative_path())
      << own->back().path;
  for (const auto& object : *own)
    EXPECT_FALSE(object.link) << object.path;
  EXPECT_TRUE(dll_trust::judge(*own).trusted);

  const fs::path shared = trusted().folder("shared-chain");
  open_to_everyone(shared);
  skyloom_test::write_file(shared / "SimConnect.dll", "MZ");
  const auto open_chain = security_chain(shared / "SimConnect.dll");
  ASSERT_TRUE(open_chain);
  const auto verdict = dll_trust::judge(*open_chain);
  EXPECT_FALSE(verdict.trusted);
  // The file, when it took the folder's entry over, else the folder itself.
  EXPECT_TRUE(verdict.refused_path.starts_with(path_to_utf8(shared))) << verdict.refused_path;

  EXPECT_FALSE(security_chain(shared / "missing.dll"));
}

// The file to be loaded is held so that nobody can change it until the load is done.
TEST(FileSecurity, HeldFileCannotBeWrittenRenamedOrDeleted) {
  using corvane_skyloom::platform::win32::HeldFile;
  const fs::path folder = trusted().folder("held");
  const fs::path file = folder / "SimConnect.dll";
  fs::copy_file(trusted().replay(), file);
  DWORD error = 0;
  {
    const auto held = HeldFile::open(file, error);
    ASSERT_TRUE(held) << error;
    EXPECT_EQ(held->final_path(), file);
    const HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(MoveFileW(file.c_str(), (folder / "renamed.dll").c_str()));
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    // Still where it was, with the same bytes.
    EXPECT_EQ(skyloom_test::read_file(file), skyloom_test::read_file(trusted().replay()));
    // Reading stays open to everyone, the loader among them.
    EXPECT_TRUE(HeldFile::open(file, error)) << error;
  }
  EXPECT_TRUE(MoveFileW(file.c_str(), (folder / "renamed.dll").c_str()));
  EXPECT_FALSE(HeldFile::open(file, error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// --- links on the way ------------------------------------------------------------------------

// Whether a link was made, and if not, why.
struct MadeLink {
  bool made = false;
  std::string why_not;
};

// A junction, as `mklink /J` makes one.
MadeLink make_junction(const fs::path& link, const fs::path& target) {
  struct MountPoint {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    wchar_t names[2048];
  } buffer{};
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  if (substitute.size() + print.size() + 2 > std::size(buffer.names)) return {false, "too long"};
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  buffer.print_offset = static_cast<WORD>(buffer.substitute_length + sizeof(wchar_t));
  buffer.print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
  std::copy(substitute.begin(), substitute.end(), buffer.names);
  std::copy(print.begin(), print.end(), buffer.names + substitute.size() + 1);
  buffer.data_length = static_cast<WORD>(4 * sizeof(WORD) + buffer.print_offset +
                                         buffer.print_length + sizeof(wchar_t));
  fs::create_directory(link);
  const HANDLE handle =
      CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD error = GetLastError();
  bool made = false;
  if (handle != INVALID_HANDLE_VALUE) {
    DWORD returned = 0;
    made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &buffer, buffer.data_length + 8,
                           nullptr, 0, &returned, nullptr);
    error = GetLastError();
    CloseHandle(handle);
  }
  if (made) return {true, ""};
  RemoveDirectoryW(link.c_str());
  return {false, "no junction can be made here (error " + std::to_string(error) + ")"};
}

// Wine makes no junction and its CreateSymbolicLinkW makes nothing, but it shows a symbolic link
// of the host's file system as a link: make one of those through Wine's own exports.
MadeLink make_host_link(const fs::path& link, const fs::path& target) {
  using Spawn = LONG(__cdecl*)(char* const*, int);
  using UnixName = char*(__cdecl*)(const wchar_t*);
  const auto spawn = reinterpret_cast<Spawn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!spawn || !unix_name) return {false, "not Wine"};
  const auto host_path = [&](const fs::path& path) {
    char* name = unix_name(path.c_str());
    std::string text = name ? name : "";
    if (name) HeapFree(GetProcessHeap(), 0, name);
    return text;
  };
  std::string from = host_path(target);
  std::string to = host_path(link.parent_path()) + "/" + path_to_utf8(link.filename());
  std::string ln = "ln", symbolic = "-s";
  char* argv[] = {ln.data(), symbolic.data(), from.data(), to.data(), nullptr};
  if (from.empty() || spawn(argv, 1) != 0 ||
      GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return {false, "ln -s " + from + " " + to + " failed"};
  }
  return {true, ""};
}

MadeLink make_folder_link(const fs::path& link, const fs::path& target) {
  const MadeLink junction = make_junction(link, target);
  if (junction.made) return junction;
  const MadeLink host = make_host_link(link, target);
  if (host.made) return host;
  return {false, junction.why_not + "; " + host.why_not};
}

MadeLink make_file_link(const fs::path& link, const fs::path& target) {
  // Where it succeeds, Wine's CreateSymbolicLinkW has made nothing: look.
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return {true, ""};
  }
  const DWORD error = GetLastError();
  const MadeLink host = make_host_link(link, target);
  if (host.made) return host;
  return {false, "no symbolic link can be made here (error " + std::to_string(error) + "; " +
                     host.why_not + ")"};
}

// A link on the path counts only when nobody else may change it or the folder it lies in, and
// the library is loaded from where it really lies, never through the link.
TEST_F(SimConnectLinkTest, LinksOnTheWayAreJudgedAndTheFileLoadedWhereItLies) {
  const fs::path real = trusted().folder("link-target");
  fs::copy_file(trusted().replay(), real / "SimConnect.dll");
  const std::string loaded =
      "INFO SimConnect library in use: " + path_to_utf8(real / "SimConnect.dll");
  // Others may create files and folders beside the link, as in the root of a drive, but not
  // delete or rename anything: enough to have made the link, or to make the next one. (Wine
  // keeps no access list of its own but shows the host's mode bits, where writing lets others
  // delete as well; there, only the decision's own table tells this apart from a folder above.)
  const fs::path shared = trusted().folder("link-shared");
  open_to_everyone(shared,
                   FILE_GENERIC_READ | FILE_TRAVERSE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY);
  const fs::path own = trusted().folder("link-own");
  // The target itself may be loaded: what is refused below is the way to it.
  expect_trusted(real / "SimConnect.dll");

  const MadeLink folder_link = make_folder_link(shared / "lib", real);
  if (!folder_link.made) {
    // Only the decision's own table covers links here.
    GTEST_SKIP() << folder_link.why_not;
  }
  ASSERT_TRUE(make_folder_link(own / "lib", real).made);
  skyloom_test::LogCapture log;

  const auto facts =
      corvane_skyloom::platform::win32::security_chain(shared / "lib" / "SimConnect.dll");
  ASSERT_TRUE(facts);
  ASSERT_GE(facts->size(), 3u);
  EXPECT_FALSE((*facts)[0].link);
  EXPECT_TRUE((*facts)[1].link) << (*facts)[1].path;
  EXPECT_FALSE((*facts)[2].link);
  const auto verdict = corvane_skyloom::dll_trust::judge(*facts);
  EXPECT_FALSE(verdict.trusted);
  EXPECT_TRUE(verdict.refused_path.starts_with(path_to_utf8(shared))) << verdict.refused_path;

  const std::string through_shared = path_to_utf8(shared / "lib" / "SimConnect.dll");
  EXPECT_EQ(error_of([&] {
              make_simconnect_link(corvane_skyloom::get_logger(), {shared / "lib"})->open();
            }),
            "SimConnect.dll not found (searched: " + path_to_utf8(shared / "lib") + "); " +
                through_shared + " is writable by other users; not loaded");
  EXPECT_THAT(log.lines(), testing::Contains("WARNING " + through_shared +
                                             " is writable by other users; not loaded"));

  log.clear();
  make_simconnect_link(corvane_skyloom::get_logger(), {own / "lib"})->open()->close();
  EXPECT_THAT(log.lines(), testing::Contains(loaded));

  // A file link: loaded from its target's folder, so nothing beside the link is a dependency.
  const fs::path own_file = trusted().folder("link-own-file");
  const MadeLink file_link = make_file_link(own_file / "SimConnect.dll", real / "SimConnect.dll");
  if (!file_link.made) GTEST_SKIP() << file_link.why_not;
  ASSERT_TRUE(make_file_link(shared / "SimConnect.dll", real / "SimConnect.dll").made);
  log.clear();
  make_simconnect_link(corvane_skyloom::get_logger(), {own_file})->open()->close();
  EXPECT_THAT(log.lines(), testing::Contains(loaded));
  EXPECT_EQ(
      error_of([&] { make_simconnect_link(corvane_skyloom::get_logger(), {shared})->open(); }),
      "SimConnect.dll not found (searched: " + path_to_utf8(shared) + "); " +
          path_to_utf8(shared / "SimConnect.dll") + " is writable by other users; not loaded");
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

// Frames: one message at the end of every simulator frame, each at its own time, beside the
// one-shot readings; none once stopped; none at all when the simulator refuses one variable.
TEST_F(SimConnectLinkTest, FramesArriveEveryFrameUntilStopped) {
  ScopedEnv replay("SIMREPLAY_FLIGHT", path_to_utf8(flight("late_flare.csv")));
  ScopedEnv speed("SIMREPLAY_SPEED", "1");
  ScopedEnv fps("SIMREPLAY_FPS", "50");
  auto connection = link->open();
  auto variables = connection->request_variables(std::chrono::milliseconds(200));
  const std::string_view names[] = {"ABSOLUTE_TIME", "G_FORCE", "PLANE_ALT_ABOVE_GROUND",
                                    "SIM_ON_GROUND"};
  variables->watch_frames(names);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  (void)variables->get("PLANE_ALTITUDE");  // frames arrive while variables are read, too
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto frames = variables->take_frames();
  ASSERT_GE(frames.size(), 10u);
  ASSERT_LE(frames.size(), 20u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].size(), 4u);
    EXPECT_DOUBLE_EQ(frames[i][1], 1.0);  // G, as recorded on the final
    EXPECT_GT(frames[i][2], 900.0);       // about 1000 ft above the ground
    EXPECT_EQ(frames[i][3], 0.0);         // airborne
    if (i > 0) EXPECT_NEAR(frames[i][0] - frames[i - 1][0], 0.02, 1e-4) << "a frame missing";
  }
  variables->stop_frames();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)variables->get("PLANE_LATITUDE");
  EXPECT_TRUE(variables->take_frames().empty());

  {
    ScopedEnv refused("SIMREPLAY_EXCEPTION_VAR", "G FORCE");
    auto refusing = link->open();
    auto refused_variables = refusing->request_variables(std::chrono::milliseconds(200));
    refused_variables->watch_frames(names);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)refused_variables->get("PLANE_ALTITUDE");
    EXPECT_TRUE(refused_variables->take_frames().empty());
  }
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

// A reading too old brings along what was asked for since it was last asked for: the high-rate
// vertical-speed pair between samples fetches only itself, and the next sample comes whole with
// its first variable.
TEST_F(SimConnectLinkTest, AnOldReadingBringsAlongWhatWasAskedSinceItWasLastAskedFor) {
  auto connection = link->open();
  auto variables = connection->request_variables(std::chrono::milliseconds(200));
  const char* const sample[] = {"PLANE_ALTITUDE", "GROUND_VELOCITY", "VELOCITY_WORLD_Y",
                                "SIM_ON_GROUND"};
  for (const char* name : sample)
    (void)variables->get(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::uint32_t sent = replay_sends();
  (void)variables->get("VELOCITY_WORLD_Y");
  (void)variables->get("SIM_ON_GROUND");
  EXPECT_EQ(replay_sends(), sent + 2) << "the pair alone, not the whole sample again";
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  sent = replay_sends();
  for (const char* name : sample)
    (void)variables->get(name);
  EXPECT_EQ(replay_sends(), sent + 4) << "the whole sample in one round";
}

// The simulator's reports of its state arrive with the data, typed, in the order they were sent:
// the "Sim" state asked for at connect, then the events of each row as it begins.
TEST_F(SimConnectLinkTest, SimulatorStateArrivesAsTypedEvents) {
  using corvane_skyloom::platform::SimEvent;
  using corvane_skyloom::platform::SimEventKind;
  ScopedEnv recording("SIMREPLAY_FLIGHT", path_to_utf8(flight("menu_quit.csv")));
  ScopedEnv speed("SIMREPLAY_SPEED", "4");
  ScopedEnv start("SIMREPLAY_START_S", "52");  // a second before the quit to the menu
  auto connection = link->open();
  auto variables = connection->request_variables(std::chrono::milliseconds(0));
  EXPECT_NE(std::get<double>(variables->get("PLANE_LATITUDE")), 0.0);
  EXPECT_EQ(connection->take_events(), (std::vector<SimEvent>{{SimEventKind::sim, 1}}));
  EXPECT_EQ(connection->simulator_version(), 11u) << "a recording that says nothing is MSFS 2020";
  EXPECT_EQ(std::get<double>(variables->get("IS_SLEW_ACTIVE")), 0.0);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // two seconds of flight time
  EXPECT_EQ(std::get<double>(variables->get("PLANE_LATITUDE")), 0.0) << "the menus' placeholder";
  EXPECT_EQ(connection->take_events(),
            (std::vector<SimEvent>{{SimEventKind::sim_stop, 0}, {SimEventKind::sim, 0}}));
  EXPECT_TRUE(connection->take_events().empty()) << "each report is taken once";

  ScopedEnv msfs2024("SIMREPLAY_FLIGHT", path_to_utf8(flight("msfs2024.csv")));
  ScopedEnv at_menu("SIMREPLAY_START_S", "2");
  auto second = link->open();
  auto in_menu = second->request_variables(std::chrono::milliseconds(0));
  (void)in_menu->get("PLANE_LATITUDE");
  EXPECT_EQ(second->simulator_version(), 12u);
  EXPECT_EQ(second->take_events(), (std::vector<SimEvent>{{SimEventKind::sim, 0}}));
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
  // The replay from a folder only its owner may change, as an installed simulator's would be.
  SimConnectSource source(
      make_simconnect_link(corvane_skyloom::get_logger(), {trusted().sdk_lib()}));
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
