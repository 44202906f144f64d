// An HTTP/1.1 server on 127.0.0.1 (a free port) that answers each request with the next queued raw
// reply and records every request it read. Replies are bytes, so a test can send anything: a
// malformed status line, a chunked or oversized body, a reset or a silence.
//
//   skyloom_test::CannedServer server;
//   server.reply(skyloom_test::http_response(503, "{}", {{"Content-Type", "application/json"}}));
//   SkyloomApi api("PC", server.base_url(), platform::make_http_transport(SERVICE_TIMEOUTS));
//   EXPECT_THROW(api.active_flight("token"), ApiUnavailable);
//   EXPECT_EQ(server.requests().at(0).target, "/api/public/skyloom/active-flight");
//
// Each connection is served on its own thread, so exchanges from several client threads overlap.
// A request that arrives when the queue is empty gets "599 no canned reply" and the connection is
// closed, so a test sees an unexpected (e.g. retried) request as a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace skyloom_test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct CannedReply {
  // What happens on the connection once `bytes` are sent.
  enum class Then {
    keep_open,  // read the next request on the same connection
    close,      // orderly close
    reset,      // abortive close (TCP RST)
    hang,       // keep the connection open without reading or writing until the client leaves
    // Keep the connection open, as a server that keeps connections alive would, but drop it with
    // a reset once the next request on it has arrived (recorded, unanswered): a kept-alive
    // connection the server gave up while the client was reusing it.
    drop_next_request,
  };
  std::string bytes;
  Then then = Then::keep_open;
  // A pause before the bytes are sent.
  std::chrono::milliseconds delay{0};
  // Non-zero: the bytes go out one at a time with this pause before each, the way a server that
  // wants to hold its client for as long as it can would send them.
  std::chrono::milliseconds drip_every{0};
};

// A complete answer with a Content-Length header (added unless `headers` already has one) and
// the given extra headers, in order: "HTTP/1.1 {status} {reason}\r\n...".
std::string http_response(int status, std::string_view body = "",
                          const std::vector<std::pair<std::string, std::string>>& headers = {});
// The same with "Content-Type: application/json".
std::string json_response(int status, std::string_view body);

class CannedServer {
 public:
  CannedServer();
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

  void reply(std::string bytes, CannedReply::Then then = CannedReply::Then::keep_open);
  void reply(CannedReply reply);

  // Every request read so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Replies queued and not yet used.
  std::size_t pending_replies() const;
  // Connections accepted so far (shows whether the client reused a connection).
  std::size_t connections() const;
  // Blocks until `count` requests have been read or `timeout` passed; true when they have.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void accept_loop();
  void serve(std::intptr_t socket);

  std::intptr_t listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::deque<CannedReply> replies_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace skyloom_test
