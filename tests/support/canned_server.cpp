#include "support/canned_server.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

// A minimal socket layer over Winsock or POSIX sockets, for this test server only.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
namespace {
using native_socket = SOCKET;
constexpr native_socket no_socket = INVALID_SOCKET;
void close_socket(native_socket s) {
  closesocket(s);
}
void shutdown_send(native_socket s) {
  shutdown(s, SD_SEND);
}
int send_flags() {
  return 0;
}
void start_sockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
}  // namespace
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
namespace {
using native_socket = int;
constexpr native_socket no_socket = -1;
void close_socket(native_socket s) {
  ::close(s);
}
void shutdown_send(native_socket s) {
  shutdown(s, SHUT_WR);
}
int send_flags() {
  return MSG_NOSIGNAL;
}
void start_sockets() {}
}  // namespace
#endif

namespace skyloom_test {

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

native_socket as_native(std::intptr_t s) {
  return static_cast<native_socket>(s);
}

// Waits up to one poll interval; true when the socket has something to read (or was closed).
bool readable(native_socket s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval wait{0, static_cast<long>(POLL_INTERVAL.count() * 1000)};
  return select(static_cast<int>(s + 1), &set, nullptr, nullptr, &wait) > 0;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::string_view reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool send_all(native_socket s, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16));
    const auto sent = send(s, bytes.data(), chunk, send_flags());
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::string http_response(int status, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_for(status)) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    has_length = has_length || same_name(name, "Content-Length");
    out += name + ": " + value + "\r\n";
  }
  if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string json_response(int status, std::string_view body) {
  return http_response(status, body, {{"Content-Type", "application/json"}});
}

CannedServer::CannedServer() {
  start_sockets();
  const native_socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == no_socket) throw std::runtime_error("canned server: socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close_socket(s);
    throw std::runtime_error("canned server: cannot listen on 127.0.0.1");
  }
  listener_ = static_cast<std::intptr_t>(s);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

CannedServer::~CannedServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(lock_);
    workers.swap(workers_);
  }
  for (auto& worker : workers)
    worker.join();
  close_socket(as_native(listener_));
}

std::string CannedServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void CannedServer::reply(std::string bytes, CannedReply::Then then) {
  reply(CannedReply{std::move(bytes), then, std::chrono::milliseconds(0)});
}

void CannedServer::reply(CannedReply canned) {
  std::lock_guard guard(lock_);
  replies_.push_back(std::move(canned));
}

std::vector<RecordedRequest> CannedServer::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::size_t CannedServer::pending_replies() const {
  std::lock_guard guard(lock_);
  return replies_.size();
}

std::size_t CannedServer::connections() const {
  std::lock_guard guard(lock_);
  return connections_;
}

bool CannedServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return requests_.size() >= count; });
}

void CannedServer::accept_loop() {
  const native_socket listener = as_native(listener_);
  while (!stopping_) {
    if (!readable(listener)) continue;
    const native_socket client = accept(listener, nullptr, nullptr);
    if (client == no_socket) continue;
    std::lock_guard guard(lock_);
    ++connections_;
    workers_.emplace_back([this, client] { serve(static_cast<std::intptr_t>(client)); });
  }
}

void CannedServer::serve(std::intptr_t handle) {
  const native_socket s = as_native(handle);
  std::string buffer;
  // Reads more bytes; false when the peer left, the read failed or the server is stopping.
  const auto read_more = [&] {
    while (!stopping_) {
      if (!readable(s)) continue;
      char chunk[16384];
      const auto got = recv(s, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    return false;
  };

  // Closes the connection with a TCP reset, the way a server drops a connection it gave up.
  const auto reset_connection = [&] {
    linger abortive{};
    abortive.l_onoff = 1;
    abortive.l_linger = 0;
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
    close_socket(s);
  };
  bool drop_this_request = false;

  while (!stopping_) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        close_socket(s);
        return;
      }
    }
    RecordedRequest request;
    const std::string_view head(buffer.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    request.method = std::string(request_line.substr(0, first_space));
    request.target =
        std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    std::size_t content_length = 0;
    while (line_end != std::string_view::npos && line_end < head.size()) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string_view line = head.substr(start, line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      if (same_name(request.headers.back().first, "Content-Length")) {
        content_length = std::stoul(request.headers.back().second);
      }
    }
    const std::size_t body_start = head_end + 4;
    while (buffer.size() < body_start + content_length) {
      if (!read_more()) {
        close_socket(s);
        return;
      }
    }
    request.body = buffer.substr(body_start, content_length);
    buffer.erase(0, body_start + content_length);

    CannedReply canned;
    {
      std::lock_guard guard(lock_);
      requests_.push_back(std::move(request));
      if (drop_this_request) {
        // fall through to the reset below, leaving the queued replies for the next connection
      } else if (replies_.empty()) {
        canned = CannedReply{http_response(599, "no canned reply"), CannedReply::Then::close, {}};
      } else {
        canned = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    changed_.notify_all();
    if (drop_this_request) {
      reset_connection();
      return;
    }

    const auto resume = std::chrono::steady_clock::now() + canned.delay;
    while (!stopping_ && std::chrono::steady_clock::now() < resume) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          POLL_INTERVAL, resume - std::chrono::steady_clock::now()));
    }
    bool sent = true;
    if (canned.drip_every.count() > 0) {
      for (std::size_t i = 0; sent && !stopping_ && i < canned.bytes.size(); ++i) {
        const auto next = std::chrono::steady_clock::now() + canned.drip_every;
        while (!stopping_ && std::chrono::steady_clock::now() < next) {
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              POLL_INTERVAL, next - std::chrono::steady_clock::now()));
        }
        sent = send_all(s, std::string_view(canned.bytes).substr(i, 1));
      }
    } else {
      sent = send_all(s, canned.bytes);
    }
    if (!sent || canned.then == CannedReply::Then::close) {
      shutdown_send(s);
      close_socket(s);
      return;
    }
    if (canned.then == CannedReply::Then::reset) {
      reset_connection();
      return;
    }
    drop_this_request = canned.then == CannedReply::Then::drop_next_request;
    if (canned.then == CannedReply::Then::hang) {
      while (!stopping_) {
        if (!readable(s)) continue;
        char chunk[4096];
        if (recv(s, chunk, sizeof chunk, 0) <= 0) break;
      }
      close_socket(s);
      return;
    }
  }
  close_socket(s);
}

}  // namespace skyloom_test
