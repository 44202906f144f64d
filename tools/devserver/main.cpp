// skyloom_devserver [--port N] [--auto-flight] [--updates FOLDER]
// A development Corvane service on 127.0.0.1. Prints "listening on 127.0.0.1:PORT" first, then a
// pairing code, then one line per request.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dev_service.h"
#include "http_front.h"

int main(int argc, char** argv) {
  int port = 0;
  skyloom_devserver::DevService::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--auto-flight") {
      options.auto_flight = true;
    } else if (arg == "--updates" && i + 1 < argc) {
      options.updates_folder = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: skyloom_devserver [--port N] [--auto-flight] [--updates FOLDER]\n");
      return 2;
    }
  }
  skyloom_devserver::DevService service(options);
  skyloom_devserver::HttpFront front(service, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  const int bound = front.bind(port);
  if (bound <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", bound);
  std::printf("pairing code: %s\n", service.issue_pairing_code().c_str());
  std::fflush(stdout);
  front.run();
  return 0;
}
