// The transport over WinHTTP: a session per transport (the user's proxy settings, TLS 1.2 and 1.3,
// redirects never followed), one connection handle per server shared by its exchanges, and one
// request handle per exchange, run on a thread of its own so the caller's deadline holds. WinHTTP
// keeps the connections alive underneath; a dead kept-alive connection costs one resend in a new
// session.
// winhttp.h stays in this file: it clashes with wininet.h.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "corvane_skyloom/address.h"
#include "corvane_skyloom/platform/host.h"
#include "corvane_skyloom/platform/http_transport.h"
#include "corvane_skyloom/platform/unique_handle.h"
#include "corvane_skyloom/platform/win32/unicode.h"
#include "corvane_skyloom/version.h"

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif
#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

namespace corvane_skyloom::platform {

namespace {

using win32::narrow;
using win32::widen;

using Internet = Unique<HINTERNET, WinHttpCloseHandle>;

struct KnownError {
  DWORD code;
  std::string_view kind;
  std::string_view name;
};

// FormatMessage has no text for these under every host, so the program keeps its own names.
constexpr KnownError KNOWN_ERRORS[] = {
    {12002, failure_kind::TIMEOUT, "ERROR_WINHTTP_TIMEOUT"},
    {10060, failure_kind::TIMEOUT, "WSAETIMEDOUT"},
    {12007, failure_kind::NAME_NOT_RESOLVED, "ERROR_WINHTTP_NAME_NOT_RESOLVED"},
    {12029, failure_kind::CANNOT_CONNECT, "ERROR_WINHTTP_CANNOT_CONNECT"},
    {10061, failure_kind::CANNOT_CONNECT, "WSAECONNREFUSED"},
    {12030, failure_kind::CONNECTION_ERROR, "ERROR_WINHTTP_CONNECTION_ERROR"},
    {10054, failure_kind::CONNECTION_ERROR, "WSAECONNRESET"},
    {12017, failure_kind::CONNECTION_ERROR, "ERROR_WINHTTP_OPERATION_CANCELLED"},
    {12175, failure_kind::TLS_ERROR, "ERROR_WINHTTP_SECURE_FAILURE"},
    {12157, failure_kind::TLS_ERROR, "ERROR_WINHTTP_SECURE_CHANNEL_ERROR"},
    {12045, failure_kind::TLS_ERROR, "ERROR_WINHTTP_SECURE_INVALID_CA"},
    {12037, failure_kind::TLS_ERROR, "ERROR_WINHTTP_SECURE_CERT_DATE_INVALID"},
    {12038, failure_kind::TLS_ERROR, "ERROR_WINHTTP_SECURE_CERT_CN_INVALID"},
    {12169, failure_kind::TLS_ERROR, "ERROR_WINHTTP_SECURE_INVALID_CERT"},
    {12170, failure_kind::TLS_ERROR, "ERROR_WINHTTP_SECURE_CERT_REVOKED"},
    {12057, failure_kind::TLS_ERROR, "ERROR_WINHTTP_SECURE_CERT_REV_FAILED"},
    {12179, failure_kind::TLS_ERROR, "ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE"},
    {12044, failure_kind::TLS_ERROR, "ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED"},
    {12152, failure_kind::INVALID_RESPONSE, "ERROR_WINHTTP_INVALID_SERVER_RESPONSE"},
    {12150, failure_kind::INVALID_RESPONSE, "ERROR_WINHTTP_HEADER_NOT_FOUND"},
    {12181, failure_kind::RESPONSE_TOO_LARGE, "ERROR_WINHTTP_HEADER_SIZE_OVERFLOW"},
    {12005, failure_kind::INVALID_URL, "ERROR_WINHTTP_INVALID_URL"},
    {12006, failure_kind::INVALID_URL, "ERROR_WINHTTP_UNRECOGNIZED_SCHEME"},
};

HttpFailure failure_for(DWORD code) {
  for (const auto& known : KNOWN_ERRORS) {
    if (known.code == code) {
      return HttpFailure{std::string(known.kind),
                         std::string(known.name) + " (" + std::to_string(code) + ")",
                         known.kind == failure_kind::TIMEOUT};
    }
  }
  return HttpFailure{std::string(failure_kind::TRANSPORT_ERROR),
                     "WinHTTP error " + std::to_string(code), false};
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

HttpFailure last_failure() {
  return failure_for(GetLastError());
}

// What WinHTTP reports about a refused certificate: the error code of the exchange and, on
// Windows, the flags of its secure-failure notification (Wine sends neither flags nor reason).
HttpFailure certificate_failure(DWORD code, DWORD flags) {
  HttpFailure failure = failure_for(code);
  const std::string reason = certificate_refusal_reason(code, flags);
  failure.text = "the service's certificate was refused" +
                 (reason.empty() ? std::string() : " (" + reason + ")") + ": " + failure.text;
  return failure;
}

bool is_certificate_error(DWORD code) {
  return code == 12175 || code == 12157 || code == 12045 || code == 12037 || code == 12038 ||
         code == 12169 || code == 12170 || code == 12057 || code == 12179;
}

// Called by WinHTTP on the requesting thread (the requests are synchronous) when the server's
// certificate is refused; `context` is that exchange's flags word.
void CALLBACK on_secure_failure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr &&
      length >= sizeof(DWORD)) {
    *reinterpret_cast<DWORD*>(context) |= *static_cast<const DWORD*>(info);
  }
}

bool carries_token(const HttpRequest& request) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [](const auto& header) { return lower(header.first) == "authorization"; });
}

// WinHTTP's own reading of the address decides where the request goes: the token goes with it
// only when that reading names the host the program checked ("http://evil\@127.0.0.1/" is a host
// "evil" to one parser and this machine to another) and the token may travel there.
std::optional<HttpFailure> token_refusal(const std::string& url, INTERNET_SCHEME scheme,
                                         std::string cracked_host) {
  // An IPv6 address in the form the program writes it.
  if (cracked_host.find(':') != std::string::npos && !cracked_host.starts_with('[')) {
    cracked_host = "[" + cracked_host + "]";
  }
  const std::string cracked_scheme = scheme == INTERNET_SCHEME_HTTPS ? "https" : "http";
  const auto [checked_scheme, checked_host] = address::scheme_and_host(url);
  const auto refused = [](std::string text) {
    return HttpFailure{std::string(failure_kind::INSECURE_ADDRESS),
                       "refusing to send the device token " + std::move(text), false};
  };
  if (checked_scheme != cracked_scheme || lower(checked_host) != lower(cracked_host)) {
    return refused("to an address read two ways (" + checked_scheme + "://" + checked_host +
                   " or " + cracked_scheme + "://" + cracked_host + ")");
  }
  if (!address::allows_token_to(cracked_scheme, cracked_host)) {
    return refused("over an unencrypted connection to " + cracked_host);
  }
  return std::nullopt;
}

HttpFailure timed_out() {
  return HttpFailure{std::string(failure_kind::TIMEOUT),
                     "the exchange took longer than its deadline", true};
}

// The end of one exchange's time, on the monotonic clock.
class Deadline {
 public:
  explicit Deadline(DWORD total_ms)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms)) {}
  // Whole milliseconds left, rounded up; 0 once the deadline has passed.
  DWORD remaining_ms() const {
    const auto left = end_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  bool passed() const { return remaining_ms() == 0; }
  std::chrono::steady_clock::time_point end() const { return end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

HttpFailure too_large(std::size_t limit) {
  return HttpFailure{std::string(failure_kind::RESPONSE_TOO_LARGE),
                     "the answer is larger than " + std::to_string(limit) + " bytes", false};
}

DWORD to_ms(double seconds) {
  return static_cast<DWORD>(std::clamp(std::ceil(seconds * 1000.0), 1.0, 2147483647.0));
}

// WINHTTP_OPTION_CONNECTION_INFO's answer as documented (MinGW's winhttp.h leaves it out): the
// SDK lays it out with 4-byte packing on 32-bit Windows and 8-byte packing on 64-bit Windows.
#ifdef _WIN64
#pragma pack(push, 8)
#else
#pragma pack(push, 4)
#endif
struct ConnectionInfo {
  DWORD cbSize;
  unsigned long long LocalAddress[16];  // a SOCKADDR_STORAGE: 128 bytes, 8-byte aligned
  unsigned long long RemoteAddress[16];
};
#pragma pack(pop)

// What an exchange met on the way, for the decision to send it once more.
struct ExchangeTrace {
  bool reused = false;          // the session had a kept-alive connection to that server
  bool answer_started = false;  // the answer's headers arrived
};

// WinHTTP pools connections and does not say whether a request went out on a pooled one. The
// transport remembers the local port of each server's connection that stayed open after an
// exchange; a request sent from that same port went out on it again.
//
// The record outlives the session: Windows closes a session's pooled connections with it, but
// Wine pools them for the whole process, so a request of a new session may still go out on a
// connection the last one kept open.
class KeptAliveConnections {
 public:
  struct Kept {
    unsigned local_port = 0;
    // Kept before drop_connections(): the request counts as sent on it only when its local port
    // shows so, not by default.
    bool dropped = false;
  };

  // The server's kept-alive connection, if any; the entry is removed, to be put back once the
  // exchange ends with its connection still open.
  std::optional<Kept> take(const std::wstring& origin) {
    std::lock_guard guard(lock_);
    const auto found = kept_.find(origin);
    if (found == kept_.end()) return std::nullopt;
    const Kept kept = found->second;
    kept_.erase(found);
    return kept;
  }
  void keep(const std::wstring& origin, unsigned local_port) {
    std::lock_guard guard(lock_);
    kept_[origin] = Kept{local_port, false};
  }
  void mark_dropped() {
    std::lock_guard guard(lock_);
    for (auto& [origin, kept] : kept_)
      kept.dropped = true;
  }

 private:
  std::mutex lock_;
  std::map<std::wstring, Kept> kept_;
};

// The session and its settings, shared by the transport and every thread that runs an exchange.
class WinHttpSession {
 public:
  WinHttpSession(HttpTimeouts timeouts, std::shared_ptr<KeptAliveConnections> kept_alive)
      : kept_alive_(std::move(kept_alive)),
        connect_ms_(to_ms(timeouts.connect_s)),
        read_ms_(to_ms(timeouts.read_s)),
        total_ms_(to_ms(timeouts.total_s)) {
    const std::wstring agent = widen("Corvane-Skyloom/" + std::string(VERSION));
    // The user's proxy settings (Windows 8.1 and later), else the configured WinHTTP proxy.
    session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) {
      session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session_) {
      open_error_ = GetLastError();
      return;
    }
    // Every option is set before any thread uses the session.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
      // Windows without TLS 1.3 refuses the pair (error 87).
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                       sizeof protocols);
    }
    set_timeouts(session_.get());
  }

  bool is_open() const { return static_cast<bool>(session_); }
  DWORD open_error() const { return open_error_; }
  DWORD total_ms() const { return total_ms_; }

  // One exchange on the calling thread. Every blocking call is given no more than what is left of
  // the deadline; where WinHTTP waits longer than it was told (Wine does, for a header that
  // arrives a byte at a time), the transport stops waiting for this thread instead.
  HttpResult exchange(const HttpRequest& request, const Deadline& deadline,
                      ExchangeTrace& trace) const {
    std::shared_ptr<void> connection;
    HttpResult result = exchange_on(request, deadline, trace, connection);
    // After a failure the next exchange starts afresh, with the server's name resolved again.
    if (connection && std::holds_alternative<HttpFailure>(result)) forget_connection(connection);
    return result;
  }

 private:
  HttpResult exchange_on(const HttpRequest& request, const Deadline& deadline, ExchangeTrace& trace,
                         std::shared_ptr<void>& connection) const {
    std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return last_failure();
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return failure_for(12006);
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    if (carries_token(request)) {
      if (auto refusal = token_refusal(request.url, parts.nScheme, narrow(host))) return *refusal;
    }
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";
    const std::wstring origin =
        std::to_wstring(parts.nScheme) + L"://" + host + L":" + std::to_wstring(parts.nPort);
    const std::optional<KeptAliveConnections::Kept> kept = kept_alive_->take(origin);
    trace.reused = kept && !kept->dropped;

    connection = connection_to(host, parts.nPort);
    if (!connection) return last_failure();
    const std::wstring method = widen(request.method);
    Internet handle(
        WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!handle) return last_failure();

    if (!limit_to(handle.get(), deadline)) return timed_out();
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(handle.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    // Server certificates are verified by WinHTTP's defaults. No SECURITY_FLAG_IGNORE_* flag is
    // ever set here (nor anywhere else): a certificate problem is a failed exchange.

    for (const auto& [name, value] : request.headers) {
      const std::wstring line = widen(name + ": " + value);
      if (!WinHttpAddRequestHeaders(handle.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return last_failure();
      }
    }

    void* body = request.body ? const_cast<char*>(request.body->data()) : WINHTTP_NO_REQUEST_DATA;
    const auto length = static_cast<DWORD>(request.body ? request.body->size() : 0);
    DWORD secure_failure_flags = 0;
    WinHttpSetStatusCallback(handle.get(), &on_secure_failure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                             0);
    if (!limit_to(handle.get(), deadline)) return timed_out();
    if (!WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length,
                            reinterpret_cast<DWORD_PTR>(&secure_failure_flags))) {
      return failure_or_timeout(deadline, secure_failure_flags);
    }
    const std::optional<unsigned> local_port = local_port_of(handle.get());
    if (local_port) trace.reused = kept && kept->local_port == *local_port;
    if (!limit_to(handle.get(), deadline)) return timed_out();
    if (!WinHttpReceiveResponse(handle.get(), nullptr)) {
      return failure_or_timeout(deadline, secure_failure_flags);
    }
    trace.answer_started = true;
    // Later notifications must not reach the flags word once this frame is gone.
    WinHttpSetStatusCallback(handle.get(), nullptr, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    if (deadline.passed()) return timed_out();

    HttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return last_failure();
    }
    response.status = static_cast<int>(status);

    size = 0;
    WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
      std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                              WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                              WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(size / sizeof(wchar_t));
        response.headers = parse_header_block(narrow(raw));
      }
    }

    // No body-size option in WinHTTP: the declared length first, then every byte is counted.
    const std::size_t limit = body_limit(request);
    std::optional<unsigned long long> declared_length;
    if (const auto declared = response.header("Content-Length");
        declared && !response.header("Transfer-Encoding")) {
      unsigned long long value = 0;
      const auto [end, error] =
          std::from_chars(declared->data(), declared->data() + declared->size(), value);
      if (error == std::errc::result_out_of_range || (error == std::errc() && value > limit)) {
        return too_large(limit);
      }
      if (error == std::errc() && end == declared->data() + declared->size()) {
        declared_length = value;
      }
    }
    while (true) {
      if (!limit_to(handle.get(), deadline)) return timed_out();
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(handle.get(), &available)) {
        return failure_or_timeout(deadline);
      }
      if (available == 0) break;
      if (response.body.size() + available > limit) return too_large(limit);
      const std::size_t before = response.body.size();
      response.body.resize(before + available);
      DWORD read = 0;
      if (!WinHttpReadData(handle.get(), response.body.data() + before, available, &read)) {
        return failure_or_timeout(deadline);
      }
      response.body.resize(before + read);
      if (read == 0) break;
    }
    if (deadline.passed()) return timed_out();
    // WinHTTP may end the read loop quietly when the server closes early: a cut answer is a
    // broken exchange, not a shorter answer.
    if (declared_length && response.body.size() < *declared_length && request.method != "HEAD" &&
        response.status != 204 && response.status != 304) {
      return HttpFailure{std::string(failure_kind::CONNECTION_ERROR),
                         "the connection closed after " + std::to_string(response.body.size()) +
                             " of " + std::to_string(*declared_length) + " bytes",
                         false};
    }
    if (const auto connection_header = response.header("Connection");
        local_port &&
        (!connection_header || connection_header->find("close") == std::string::npos)) {
      kept_alive_->keep(origin, *local_port);
    }
    return response;
  }

  void forget_connection(const std::shared_ptr<void>& connection) const {
    std::lock_guard guard(connections_lock_);
    std::erase_if(connections_,
                  [&](const auto& entry) { return entry.second.handle == connection; });
  }

  // One connection handle per server, shared by the exchanges with it: WinHTTP resolves the
  // server's name once per handle (Wine does so on a pool thread), not once per exchange. A handle
  // older than CONNECTION_RENEW_AFTER is replaced, so a changed address is picked up.
  std::shared_ptr<void> connection_to(const std::wstring& host, INTERNET_PORT port) const {
    const std::wstring key = host + L":" + std::to_wstring(port);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(connections_lock_);
    const auto found = connections_.find(key);
    if (found != connections_.end() && now - found->second.opened < CONNECTION_RENEW_AFTER) {
      return found->second.handle;
    }
    std::shared_ptr<void> handle(WinHttpConnect(session_.get(), host.c_str(), port, 0),
                                 WinHttpCloseHandle);
    if (!handle) {
      const DWORD error = GetLastError();
      connections_.erase(key);
      SetLastError(error);
      return nullptr;
    }
    connections_[key] = {handle, now};
    return handle;
  }

  // The local port of the connection a sent request went out on; nothing where WinHTTP does not
  // say. Both address families keep the port, in network order, right after the family.
  static std::optional<unsigned> local_port_of(HINTERNET request) {
    ConnectionInfo info{};
    info.cbSize = sizeof info;
    DWORD size = sizeof info;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) {
      return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&info.LocalAddress);
    return (static_cast<unsigned>(bytes[2]) << 8) | bytes[3];
  }

  void set_timeouts(HINTERNET handle) const {
    // Name resolution would otherwise wait without limit.
    WinHttpSetTimeouts(handle, static_cast<int>(connect_ms_), static_cast<int>(connect_ms_),
                       static_cast<int>(read_ms_), static_cast<int>(read_ms_));
  }

  // Every time-out of the request handle cut to what is left of the exchange's deadline; false
  // when nothing is left.
  bool limit_to(HINTERNET handle, const Deadline& deadline) const {
    const DWORD left = deadline.remaining_ms();
    if (left == 0) return false;
    const int connect_ms = static_cast<int>(std::min(connect_ms_, left));
    const int read_ms = static_cast<int>(std::min(read_ms_, left));
    WinHttpSetTimeouts(handle, connect_ms, connect_ms, read_ms, read_ms);
    // The wait for the answer's headers, which the receive time-out alone does not bound.
    DWORD response_ms = static_cast<DWORD>(read_ms);
    WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                     sizeof response_ms);
    return true;
  }

  // A call failed: past the deadline that is the deadline's doing, whatever error WinHTTP gives.
  // A refused certificate says so, with the reason where Windows gives one.
  static HttpFailure failure_or_timeout(const Deadline& deadline, DWORD secure_failure_flags = 0) {
    const DWORD code = GetLastError();
    if (deadline.passed()) return timed_out();
    if (is_certificate_error(code)) return certificate_failure(code, secure_failure_flags);
    return failure_for(code);
  }

  std::shared_ptr<KeptAliveConnections> kept_alive_;
  DWORD connect_ms_;
  DWORD read_ms_;
  DWORD total_ms_;
  Internet session_;
  DWORD open_error_ = 0;
  struct Connection {
    std::shared_ptr<void> handle;
    std::chrono::steady_clock::time_point opened;
  };
  static constexpr std::chrono::minutes CONNECTION_RENEW_AFTER{10};
  mutable std::mutex connections_lock_;
  mutable std::map<std::wstring, Connection> connections_;
};

// The threads that run exchanges, kept between them: starting a thread per exchange costs a second
// of telemetry a thread's start-up (under Wine, a megabyte of freshly cleared stack each time). A
// job goes to an idle thread, or to a new one when none is idle (another exchange runs, or one is
// still waiting on a silent server past its caller's deadline). One idle thread is kept, for at
// most IDLE_LIMIT; a thread that finds another one idle ends.
class ExchangeThreads : public std::enable_shared_from_this<ExchangeThreads> {
 public:
  using Job = std::function<void()>;

  // Throws std::system_error when a needed thread cannot be started.
  void submit(Job job) {
    std::unique_lock lock(lock_);
    if (idle_ > 0 && !job_) {
      job_ = std::move(job);
      lock.unlock();
      wake_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
      set_current_thread_name("skyloom-http");
      self->serve(std::move(job));
    }).detach();
  }

 private:
  static constexpr std::chrono::seconds IDLE_LIMIT{60};

  void serve(Job job) {
    while (job) {
      job();
      job = nullptr;
      std::unique_lock lock(lock_);
      if (idle_ > 0) return;  // another thread already waits for work
      ++idle_;
      wake_.wait_for(lock, IDLE_LIMIT, [this] { return static_cast<bool>(job_); });
      --idle_;
      job = std::move(job_);
      job_ = nullptr;
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  int idle_ = 0;
  Job job_;
};

class WinHttpTransport final : public HttpTransport {
 public:
  // The session is opened at the first exchange: a program that is not paired, or is still
  // starting, neither loads WinHTTP's proxy and TLS machinery nor pays for it.
  explicit WinHttpTransport(HttpTimeouts timeouts)
      : timeouts_(timeouts), kept_alive_(std::make_shared<KeptAliveConnections>()) {}

  // Synchronous WinHTTP has no total time-out, and a synchronous request handle may not be closed
  // from another thread. So the exchange runs on a thread of ExchangeThreads, which the caller
  // waits for until the deadline and no longer: past it the caller has its time-out, and the
  // thread goes on once the server lets go or falls silent, closing its own handles.
  //
  // A repeatable request that failed on a kept-alive connection before any answer arrived went out
  // on a connection the server had dropped: it is sent once more in a new session, whose pool is
  // empty, so the resend opens a new connection. The old session's connections go with it (under
  // Wine, which pools for the whole process, the failed connection is not pooled again).
  HttpResult exchange(const HttpRequest& request) override {
    auto session = current_session();
    if (!session->is_open()) return failure_for(session->open_error());
    const Deadline deadline(request.deadline_s
                                ? std::min(session->total_ms(), to_ms(*request.deadline_s))
                                : session->total_ms());
    ExchangeTrace trace;
    HttpResult result = run(session, request, deadline, trace);
    const auto* failure = std::get_if<HttpFailure>(&result);
    if (failure == nullptr || !request.repeatable || !trace.reused || trace.answer_started ||
        failure->timed_out ||
        (failure->kind != failure_kind::CONNECTION_ERROR &&
         failure->kind != failure_kind::INVALID_RESPONSE) ||
        deadline.passed()) {
      return result;
    }
    session = renew_session(session);
    if (!session->is_open()) return result;
    ExchangeTrace resend;
    return run(session, request, deadline, resend);
  }

  void drop_connections() override {
    kept_alive_->mark_dropped();
    std::lock_guard guard(lock_);
    // A session not opened yet holds no connection.
    if (session_) session_ = std::make_shared<const WinHttpSession>(timeouts_, kept_alive_);
  }

 private:
  std::shared_ptr<const WinHttpSession> current_session() {
    std::lock_guard guard(lock_);
    if (!session_) session_ = std::make_shared<const WinHttpSession>(timeouts_, kept_alive_);
    return session_;
  }

  // A new session in place of `stale`, unless another thread has renewed it already.
  std::shared_ptr<const WinHttpSession> renew_session(
      const std::shared_ptr<const WinHttpSession>& stale) {
    std::lock_guard guard(lock_);
    if (session_ == stale) {
      session_ = std::make_shared<const WinHttpSession>(timeouts_, kept_alive_);
    }
    return session_;
  }

  HttpResult run(const std::shared_ptr<const WinHttpSession>& session, const HttpRequest& request,
                 const Deadline& deadline, ExchangeTrace& trace) {
    struct Pending {
      std::mutex lock;
      std::condition_variable finished;
      bool done = false;
      HttpResult result;
      ExchangeTrace trace;
    };
    auto pending = std::make_shared<Pending>();
    try {
      threads_->submit([session, request, deadline, pending] {
        ExchangeTrace seen;
        HttpResult result = session->exchange(request, deadline, seen);
        std::lock_guard guard(pending->lock);
        pending->result = std::move(result);
        pending->trace = seen;
        pending->done = true;
        pending->finished.notify_all();
      });
    } catch (const std::system_error& error) {
      return HttpFailure{std::string(failure_kind::TRANSPORT_ERROR),
                         std::string("no thread for the exchange: ") + error.what(), false};
    }
    std::unique_lock lock(pending->lock);
    if (!pending->finished.wait_until(lock, deadline.end(), [&] { return pending->done; })) {
      return timed_out();
    }
    trace = pending->trace;
    return std::move(pending->result);
  }

  HttpTimeouts timeouts_;
  std::shared_ptr<KeptAliveConnections> kept_alive_;
  std::mutex lock_;
  std::shared_ptr<const WinHttpSession> session_;
  std::shared_ptr<ExchangeThreads> threads_ = std::make_shared<ExchangeThreads>();
};

}  // namespace

std::shared_ptr<HttpTransport> make_http_transport(HttpTimeouts timeouts) {
  return std::make_shared<WinHttpTransport>(timeouts);
}

}  // namespace corvane_skyloom::platform
