// The device token must never leave storage except from load_token: plant tokens of every shape
// on every path (each store, each failure) and look for them in every log line and trace, every
// error text and every other result.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvane_skyloom/logging_setup.h"
#include "corvane_skyloom/storage.h"
#include "storage_fakes.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace storage = corvane_skyloom::storage;
using skyloom_test::FakeStores;

// Tokens the log's own masking would not catch, so only storage's care keeps them out.
const std::vector<std::string> TOKENS = {
    "crvn_dev_Q7mZ2xLp9aVb",
    "no-prefix-secret-5KwR8dTz",
    "t\xC3\xB8k\xC3\xA9n.with/odd+chars=\xE2\x9C\x88"
    "end1",
    std::string(1500, 'S') + "tail",
};

struct Path {
  const char* name;
  std::function<void(FakeStores&)> setup;
  bool block_file;
  // Whether load_token gives back what was saved (for a token of the device token's shape; any
  // other shape loads as nothing).
  bool round_trip;
};

TEST(StoragePrivacy, NoPathShowsTheToken) {
  const std::vector<Path> paths = {
      {"vault", [](FakeStores&) {}, false, true},
      {"vault refuses", [](FakeStores& f) { f.vault.refuse_set = true; }, false, true},
      {"vault read and delete fail",
       [](FakeStores& f) {
         f.vault.fail_get = true;
         f.vault.fail_delete = true;
       },
       false, false},
      {"DPAPI unreachable",
       [](FakeStores& f) {
         f.vault.refuse_set = true;
         f.protection.unreachable = true;
       },
       false, true},
      {"Base64 file",
       [](FakeStores& f) {
         f.vault.is_usable = false;
         f.protection.is_available = false;
       },
       false, true},
      {"record cannot be written", [](FakeStores& f) { f.vault.refuse_set = true; }, true, false},
      {"Base64 record cannot be written",
       [](FakeStores& f) {
         f.vault.refuse_set = true;
         f.protection.is_available = false;
       },
       true, false},
  };
  for (const std::string& token : TOKENS) {
    for (const Path& path : paths) {
      SCOPED_TRACE(std::string(path.name) + " / token of " + std::to_string(token.size()) +
                   " bytes");
      skyloom_test::ScopedDataHome home;
      if (path.block_file) fs::create_directories(home.data_dir() / "device.bin" / "inside");
      FakeStores fakes;
      path.setup(fakes);
      skyloom_test::LogCapture log;

      std::vector<std::string> seen;  // everything a caller or the log gets to see
      const auto run = [&seen](const std::function<void()>& step) {
        try {
          step();
        } catch (const std::exception& error) {
          seen.push_back(error.what());
        }
      };
      run([&] { seen.push_back(storage::save_token(token, fakes.stores())); });
      std::optional<std::string> loaded;
      run([&] { loaded = storage::load_token(fakes.stores()); });
      const bool well_formed = corvane_skyloom::logging_setup::is_device_token(token);
      EXPECT_EQ(loaded,
                path.round_trip && well_formed ? std::optional<std::string>(token) : std::nullopt);
      run([&] { seen.push_back(storage::storage_backend(fakes.stores())); });
      seen.push_back(storage::describe(token));
      run([&] { storage::clear_token(fakes.stores()); });
      for (const auto& line : log.lines())
        seen.push_back(line);
      for (const auto& trace : log.traces())
        seen.push_back(trace);
      seen.push_back(log.text());

      // Nothing longer than the last four characters may show, neither as text nor in Base64.
      const std::string head = token.substr(0, token.size() - 4);
      const std::string encoded = storage::base64_encode(token);
      for (const auto& text : seen) {
        EXPECT_EQ(text.find(head), std::string::npos) << text;
        EXPECT_EQ(text.find(encoded.substr(0, encoded.size() - 4)), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
