#include "http_front.h"

#include <httplib.h>

#include <chrono>
#include <thread>

namespace skyloom_devserver {

struct HttpFront::Impl {
  Impl(DevService& s, std::function<void(const std::string&)> l) : service(s), log(std::move(l)) {}
  DevService& service;
  std::function<void(const std::string&)> log;
  httplib::Server server;
};

HttpFront::HttpFront(DevService& service, std::function<void(const std::string&)> log)
    : impl_(std::make_unique<Impl>(service, std::move(log))) {
  const auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    Request request{in.method, in.path, {}, in.body};
    for (const auto& [name, value] : in.headers)
      request.headers.emplace_back(name, value);
    Response response;
    try {
      response = impl_->service.handle(request);
    } catch (const std::exception& e) {
      response.status = 500;
      response.body = nlohmann::json{{"error", std::string("devserver: ") + e.what()}}.dump();
    }
    if (impl_->log) impl_->log(DevService::log_line(request, response));
    if (response.delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(response.delay_ms));
    }
    if (response.drop) {
      // The headers go out, then the connection breaks before the promised body.
      out.status = 200;
      out.set_content_provider(64, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    out.status = response.status;
    for (const auto& [name, value] : response.headers)
      out.set_header(name, value);
    out.set_content(response.body, response.content_type);
  };
  // Idle keep-alive connections end soon, so that stop() returns promptly.
  impl_->server.set_keep_alive_timeout(1);
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Delete(".*", handler);
}

HttpFront::~HttpFront() {
  stop();
}

int HttpFront::bind(int port) {
  if (port == 0) return impl_->server.bind_to_any_port("127.0.0.1");
  return impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
}

void HttpFront::run() {
  impl_->server.listen_after_bind();
}

void HttpFront::stop() {
  impl_->server.stop();
}

}  // namespace skyloom_devserver
