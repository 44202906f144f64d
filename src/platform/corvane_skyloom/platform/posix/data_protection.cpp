/*
 * Takes the place of data protection on a platform without crypt32: the factory hands out an
 * object that reports itself unavailable, and both of its conversions throw
 * DataProtectionUnavailable, so a caller asks available() first.
 */
#include "corvane_skyloom/platform/data_protection.h"

namespace corvane_skyloom::platform {
namespace {

class NoDataProtection final : public DataProtection {
 public:
  bool available() const override { return false; }
  std::optional<std::string> protect(std::string_view) override {
    throw DataProtectionUnavailable("crypt32 is available only on Windows");
  }
  std::optional<std::string> unprotect(std::string_view) override {
    throw DataProtectionUnavailable("crypt32 is available only on Windows");
  }
};

}  // namespace

std::unique_ptr<DataProtection> make_data_protection() {
  return std::make_unique<NoDataProtection>();
}

}  // namespace corvane_skyloom::platform
