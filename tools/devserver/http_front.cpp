#include "http_front.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace skyloom_devserver {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `socket` has something to read (a request, its end, or a shutdown); false after
// `timeout_ms` without.
bool wait_readable(int socket, long long timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd entry{socket, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool wait_writable(int socket, long long timeout_ms) {
  pollfd entry{socket, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(timeout_ms));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void address_of(int socket, bool peer, std::string& ip, int& port) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  const int got = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size)
                       : ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
  if (got != 0 || address.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(address.sin_port);
}

// One accepted connection. Its socket is shut down (never closed) by others, under the table's
// lock; only its own worker closes it, after taking it out of the table.
struct Connection {
  long long id = 0;
  int socket = -1;
  int remote_port = -1;
  bool busy = false;                // a request is being read or answered
  bool service = false;             // it carried a service request
  bool cut_next_request = false;    // dropped: its next request is cut unanswered
  bool close_after_answer = false;  // dropped while busy: closed once the answer is out
  std::atomic<bool> cut{false};     // the request in hand is cut: nothing more is written
};

class ConnectionTable final : public ConnectionControl {
 public:
  // A new connection, or nothing once the front is stopping.
  std::shared_ptr<Connection> open(int socket) {
    std::lock_guard guard(lock_);
    if (stopped_) return nullptr;
    auto connection = std::make_shared<Connection>();
    connection->id = ++last_id_;
    connection->socket = socket;
    std::string ip;
    address_of(socket, true, ip, connection->remote_port);
    open_[connection->id] = connection;
    return connection;
  }

  // Taken out of the table; the caller closes the socket afterwards.
  void close(const Connection& connection, bool reached_limit) {
    std::lock_guard guard(lock_);
    open_.erase(connection.id);
    if (reached_limit && connection.service) ++counts_.at_request_limit;
  }

  // A request is arriving; false when the connection was dropped or the front is stopping.
  bool begin_request(Connection& connection) {
    std::lock_guard guard(lock_);
    if (stopped_ || connection.close_after_answer) return false;
    connection.busy = true;
    return true;
  }

  // The answer is out; false when the connection is to close now.
  bool end_request(Connection& connection) {
    std::lock_guard guard(lock_);
    connection.busy = false;
    return !stopped_ && !connection.close_after_answer;
  }

  // The connection that carries the request from `remote_port`, with the request counted; when
  // the connection was dropped for its next request, the request is marked cut. Nothing for a
  // port the table does not know.
  std::shared_ptr<Connection> on_request(int remote_port, bool service_request) {
    std::lock_guard guard(lock_);
    for (const auto& [id, connection] : open_) {
      if (connection->remote_port != remote_port) continue;
      if (service_request && !connection->service) {
        connection->service = true;
        ++counts_.accepted;
      }
      if (connection->cut_next_request) {
        connection->cut_next_request = false;
        connection->cut = true;
        ++counts_.unanswered;
      }
      return connection;
    }
    return nullptr;
  }

  Counts counts() const override {
    std::lock_guard guard(lock_);
    Counts counts = counts_;
    counts.open = std::count_if(open_.begin(), open_.end(),
                                [](const auto& entry) { return entry.second->service; });
    return counts;
  }

  long long drop(Drop when, long long except) override {
    std::lock_guard guard(lock_);
    long long dropped = 0;
    for (const auto& [id, connection] : open_) {
      if (id == except) continue;
      ++dropped;
      if (when == Drop::next_request) {
        connection->cut_next_request = true;
      } else if (connection->busy) {
        connection->close_after_answer = true;
      } else {
        // Wakes its worker, which finds the connection ended and closes it.
        ::shutdown(connection->socket, SHUT_RDWR);
      }
    }
    return dropped;
  }

  // No new connection is served, and every open one ends now.
  void stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    for (const auto& [id, connection] : open_)
      ::shutdown(connection->socket, SHUT_RDWR);
  }

 private:
  mutable std::mutex lock_;
  bool stopped_ = false;
  long long last_id_ = 0;
  std::map<long long, std::shared_ptr<Connection>> open_;
  Counts counts_;
};

// The connection's bytes for cpp-httplib's request parser and answer writer, buffered on the way
// in (the parser reads a byte at a time). Nothing is written once the request in hand is cut.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(const Connection& connection, long long read_timeout_ms,
                   long long write_timeout_ms)
      : connection_(connection),
        read_timeout_ms_(read_timeout_ms),
        write_timeout_ms_(write_timeout_ms) {}

  bool has_buffered() const { return next_ < buffered_; }

  bool is_readable() const override {
    return has_buffered() || wait_readable(connection_.socket, read_timeout_ms_);
  }
  bool is_writable() const override {
    return !connection_.cut && wait_writable(connection_.socket, write_timeout_ms_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!has_buffered()) {
      if (!wait_readable(connection_.socket, read_timeout_ms_)) return -1;
      ssize_t got;
      do {
        got = ::recv(connection_.socket, buffer_, sizeof buffer_, 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      next_ = 0;
      buffered_ = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min(size, buffered_ - next_);
    std::copy(buffer_ + next_, buffer_ + next_ + n, ptr);
    next_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent;
    do {
      sent = ::send(connection_.socket, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(connection_.socket, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(connection_.socket, false, ip, port);
  }
  socket_t socket() const override { return connection_.socket; }

 private:
  const Connection& connection_;
  long long read_timeout_ms_;
  long long write_timeout_ms_;
  char buffer_[4096];
  std::size_t next_ = 0;
  std::size_t buffered_ = 0;
};

// A thread for each connection: kept-alive connections hold their thread while idle, so a fixed
// pool would leave later clients waiting behind idle ones.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> job) override {
    std::lock_guard guard(lock_);
    workers_.remove_if([](Worker& worker) {
      if (!*worker.done) return false;
      worker.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      workers_.push_back({std::thread([job, done] {
                            job();
                            *done = true;
                          }),
                          done});
    } catch (const std::system_error&) {
      job();  // no thread to be had: served here, which also closes its socket
    }
  }

  void shutdown() override {
    std::list<Worker> workers;
    {
      std::lock_guard guard(lock_);
      workers.swap(workers_);
    }
    for (auto& worker : workers)
      worker.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex lock_;
  std::list<Worker> workers_;
};

// cpp-httplib's server with the connection loop of its own: the idle wait ends when the
// connection is dropped or the front stops, not only when the keep-alive time is up.
class KeepAliveServer final : public httplib::Server {
 public:
  explicit KeepAliveServer(ConnectionTable& table) : table_(table) {
    new_task_queue = [] { return new ThreadPerConnection; };
    set_keep_alive_timeout(KEEP_ALIVE_IDLE_S);
    set_keep_alive_max_count(KEEP_ALIVE_MAX_REQUESTS);
  }

  // Ends the accept loop, whether or not it has started yet.
  void close_listener() {
    const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
    if (listener != INVALID_SOCKET) {
      ::shutdown(listener, SHUT_RDWR);
      ::close(listener);
    }
  }

 private:
  bool process_and_close_socket(socket_t socket) override {
    const auto connection = table_.open(socket);
    if (!connection) {
      ::close(socket);
      return false;
    }
    // Headers and body go out in separate writes; without this each answer would wait for the
    // client's delayed acknowledgement.
    const int no_delay = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    ConnectionStream stream(*connection, to_ms(read_timeout_sec_, read_timeout_usec_),
                            to_ms(write_timeout_sec_, write_timeout_usec_));
    bool served_all = true;
    bool reached_limit = false;
    for (std::size_t served = 0; served < keep_alive_max_count_;) {
      if (!stream.has_buffered() &&
          !wait_readable(socket, static_cast<long long>(keep_alive_timeout_sec_) * 1000)) {
        break;
      }
      if (!table_.begin_request(*connection)) break;
      const bool last = ++served == keep_alive_max_count_;
      bool connection_closed = false;
      served_all = process_request(stream, last, connection_closed, nullptr);
      const bool keep = table_.end_request(*connection);
      reached_limit = served_all && last;
      // cpp-httplib does not always notice a write that failed, so a cut request ends here.
      if (!served_all || connection_closed || !keep || connection->cut) break;
    }
    table_.close(*connection, reached_limit);
    if (connection->cut) {
      // A reset, as a server that gave the connection up sends for the request it never read.
      linger abortive{1, 0};
      ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    } else {
      ::shutdown(socket, SHUT_RDWR);
    }
    ::close(socket);
    return served_all;
  }

  static long long to_ms(time_t seconds, time_t microseconds) {
    return static_cast<long long>(seconds) * 1000 + static_cast<long long>(microseconds) / 1000;
  }

  ConnectionTable& table_;
};

}  // namespace

struct HttpFront::Impl {
  Impl(DevService& s, std::function<void(const std::string&)> l)
      : service(s), log(std::move(l)), server(connections) {}
  DevService& service;
  std::function<void(const std::string&)> log;
  ConnectionTable connections;
  KeepAliveServer server;
};

HttpFront::HttpFront(DevService& service, std::function<void(const std::string&)> log)
    : impl_(std::make_unique<Impl>(service, std::move(log))) {
  const auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    Request request{in.method, in.path, {}, in.body};
    for (const auto& [name, value] : in.headers)
      request.headers.emplace_back(name, value);
    const bool service_request = in.path.rfind("/control/", 0) != 0;
    if (const auto connection = impl_->connections.on_request(in.remote_port, service_request)) {
      request.connection = connection->id;
      if (connection->cut) {
        // The service never sees it; the connection is reset without an answer.
        if (impl_->log) {
          Response dropped;
          dropped.drop = true;
          impl_->log(DevService::log_line(request, dropped) + " with its kept-alive connection");
        }
        return;
      }
    }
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
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Delete(".*", handler);
  impl_->service.set_connection_control(&impl_->connections);
}

HttpFront::~HttpFront() {
  stop();
  impl_->service.set_connection_control(nullptr);
}

int HttpFront::bind(int port) {
  if (port == 0) return impl_->server.bind_to_any_port("127.0.0.1");
  return impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
}

void HttpFront::run() {
  impl_->server.listen_after_bind();
}

void HttpFront::stop() {
  impl_->server.close_listener();
  impl_->connections.stop();
}

}  // namespace skyloom_devserver
