// Serves a DevService over HTTP/1.1 on 127.0.0.1 (cpp-httplib), one log line per request.
// Connections are kept alive as production front ends keep them (idle KEEP_ALIVE_IDLE_S, at most
// KEEP_ALIVE_MAX_REQUESTS requests each); the service's control endpoints count and drop them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "dev_service.h"

namespace skyloom_devserver {

inline constexpr int KEEP_ALIVE_IDLE_S = 60;
inline constexpr std::size_t KEEP_ALIVE_MAX_REQUESTS = 100;

class HttpFront {
 public:
  HttpFront(DevService& service, std::function<void(const std::string&)> log);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds 127.0.0.1:port (0: any free port). Returns the bound port, or -1.
  int bind(int port);
  // Serves until stop(); call after bind().
  void run();
  // Ends run() promptly, kept-alive connections and all; from any thread, before or during run().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skyloom_devserver
