/*
 * Stands in for the SimConnect link on systems without it: both factories ignore their arguments
 * and return a link whose open() throws SimConnectError, the same type a failed connection gives
 * on Windows.
 */
#include "corvane_skyloom/platform/simconnect_link.h"

namespace corvane_skyloom::platform {

namespace {

class UnavailableLink final : public SimConnectLink {
 public:
  std::unique_ptr<SimConnection> open() override {
    throw SimConnectError("SimConnect is available only on Windows");
  }
};

}  // namespace

std::vector<std::filesystem::path> simconnect_search_folders() {
  return {};
}

std::shared_ptr<SimConnectLink> make_simconnect_link(LogSink&) {
  return std::make_shared<UnavailableLink>();
}

std::shared_ptr<SimConnectLink> make_simconnect_link(LogSink&, std::vector<std::filesystem::path>) {
  return std::make_shared<UnavailableLink>();
}

}  // namespace corvane_skyloom::platform
