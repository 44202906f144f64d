// device.bin as it may be found on disk: damaged, cut short, written by another version or by
// hand. Loading never fails for its content; what it yields is a non-empty UTF-8 token that
// survives a save and a load unchanged, and the store's description never shows it.
#include <fstream>
#include <string>

#include "corvane_skyloom/storage.h"
#include "corvane_skyloom/text.h"
#include "fuzz_support.h"
#include "storage_fakes.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  skyloom_fuzz::CapturedLog::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace corvane_skyloom;
  skyloom_test::FakeVault vault;
  vault.is_usable = false;  // the record file is the store under test
  skyloom_test::FakeProtection protection;
  protection.is_available = size > 0 && (bytes[0] & 1) != 0;
  const storage::Stores stores{&vault, &protection};

  const std::string record(reinterpret_cast<const char*>(bytes), size);
  {
    std::ofstream out(storage::token_file(), std::ios::binary | std::ios::trunc);
    out.write(record.data(), static_cast<std::streamsize>(record.size()));
  }
  std::optional<std::string> token;
  try {
    token = storage::load_token(stores);
    (void)storage::storage_backend(stores);
  } catch (const std::exception& error) {
    skyloom_fuzz::fail("reading an existing record threw", error.what());
  }
  if (token) {
    skyloom_fuzz::require(!token->empty() && text::is_valid_utf8(*token),
                          "a loaded token is empty or not UTF-8");
    const std::string described = storage::describe(token);
    skyloom_fuzz::require(described.size() <= 32, "describe shows more than the last four",
                          described);
    storage::save_token(*token, stores);
    skyloom_fuzz::require(storage::load_token(stores) == token,
                          "a loaded token does not survive a save and a load");
  }
  skyloom_fuzz::CapturedLog::instance().take();
  return 0;
}
