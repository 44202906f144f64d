// Serves a DevService over HTTP/1.1 on 127.0.0.1 (cpp-httplib), one log line per request.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dev_service.h"

namespace skyloom_devserver {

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
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skyloom_devserver
