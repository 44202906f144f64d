// One heartbeat through the service client and the libcurl transport, for the TLS scenario:
//   skyloom_tls_client https://api.skyloom.test:8443 <token>
// prints "ok" or "failed: <kind>: <text>" (the request trail's failure kind and the error text);
// the exit status is 0 either way, 2 for wrong usage.
#include <cstdio>
#include <exception>
#include <string>

#include "corvane_skyloom/api.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: skyloom_tls_client <base address> <token>\n");
    return 2;
  }
  corvane_skyloom::SkyloomApi api(
      "TLS-CHECK", argv[1],
      corvane_skyloom::platform::make_http_transport(corvane_skyloom::SERVICE_TIMEOUTS));
  try {
    api.heartbeat(argv[2], false, false, "connecting", std::nullopt);
    std::printf("ok\n");
  } catch (const std::exception& error) {
    std::printf("failed: %s: %s\n", api.last_request()["failure"].c_str(), error.what());
  }
  return 0;
}
