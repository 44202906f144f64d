// The platform's own stores on Linux: no vault and no DPAPI, so the token goes to a Base64 record
// that only the owner may read.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvane_skyloom/api.h"
#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/platform/private_file.h"
#include "corvane_skyloom/storage.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace storage = corvane_skyloom::storage;
using ::testing::ElementsAre;
using ::testing::Optional;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// Sets the process umask for the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// The platform's own services, as the program makes them.
struct PlatformStores {
  corvane_skyloom::platform::Services services = corvane_skyloom::platform::make_services(
      "", corvane_skyloom::SERVICE_TIMEOUTS, corvane_skyloom::get_logger());
  storage::Stores stores = storage::stores_in(services);
};

TEST(StoragePosix, TokensGoToAnOwnerOnlyBase64Record) {
  const PlatformStores platform;
  const storage::Stores& stores = platform.stores;
  skyloom_test::ScopedDataHome home;
  const fs::path file = home.data_dir() / "device.bin";
  // A lax umask and an older world-readable record must not leave the new record readable.
  const ScopedUmask lax(0);
  fs::create_directories(home.data_dir());
  skyloom_test::write_file(file, "PLAIN1b2xk");
  fs::permissions(file, fs::perms::all);
  skyloom_test::LogCapture log;

  EXPECT_EQ(storage::save_token("crvn_dev_abcd", stores), "restricted-file");
  EXPECT_EQ(skyloom_test::read_file(file), "PLAIN1Y3J2bl9kZXZfYWJjZA==");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_THAT(log.lines(),
              ElementsAre("WARNING Device token stored in a restricted local file (no OS vault "
                          "available)"));
  EXPECT_THAT(storage::load_token(stores), Optional(std::string("crvn_dev_abcd")));
  EXPECT_EQ(storage::storage_backend(stores), "restricted local file (no OS vault available)");

  storage::clear_token(stores);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(storage::load_token(stores), std::nullopt);
  EXPECT_EQ(storage::storage_backend(stores), "none");
}

TEST(StoragePosix, ADpapiRecordLoadsAsAbsentWithAWarning) {
  const PlatformStores platform;
  const storage::Stores& stores = platform.stores;
  skyloom_test::ScopedDataHome home;
  fs::create_directories(home.data_dir());
  skyloom_test::write_file(home.data_dir() / "device.bin", "DPAPI1\x01\x02\x03");
  skyloom_test::LogCapture log;
  EXPECT_EQ(storage::load_token(stores), std::nullopt);
  EXPECT_THAT(log.lines(), ElementsAre("WARNING DPAPI CryptUnprotectData unavailable: crypt32 is "
                                       "available only on Windows"));
  EXPECT_EQ(storage::storage_backend(stores), "Windows DPAPI-protected file");
}

TEST(PrivateFilePosix, ReplacesTheFileAndLeavesNothingElse) {
  skyloom_test::TempDir dir;
  const fs::path file = dir.path() / "secret";
  const ScopedUmask lax(0);
  for (const std::string& bytes :
       {std::string("first, longer content"), std::string(), std::string("\0x\xFF", 3)}) {
    corvane_skyloom::platform::write_private_file(file, bytes);
    EXPECT_EQ(skyloom_test::read_file(file), bytes);
    EXPECT_EQ(mode_of(file), 0600u);
  }
  std::vector<fs::path> entries(fs::directory_iterator(dir.path()), fs::directory_iterator());
  EXPECT_THAT(entries, ElementsAre(file));

  // A folder that does not exist: the error names the file.
  try {
    corvane_skyloom::platform::write_private_file(dir.path() / "missing" / "secret", "x");
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.path1(), dir.path() / "missing" / "secret");
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
