// The transport over WinHTTP: one session for the process (the user's proxy settings, TLS 1.2 and
// 1.3, redirects never followed), one connection and request handle per exchange, so two threads
// can exchange at once while WinHTTP pools the connections underneath.
// winhttp.h stays in this file: it clashes with wininet.h.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "corvane_skyloom/config.h"
#include "corvane_skyloom/platform/http_transport.h"
#include "corvane_skyloom/platform/win32/unicode.h"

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

struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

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

HttpFailure too_large() {
  return HttpFailure{
      std::string(failure_kind::RESPONSE_TOO_LARGE),
      "the answer is larger than " + std::to_string(MAX_RESPONSE_BODY_BYTES) + " bytes", false};
}

DWORD to_ms(double seconds) {
  return static_cast<DWORD>(std::clamp(std::ceil(seconds * 1000.0), 1.0, 2147483647.0));
}

class WinHttpTransport final : public HttpTransport {
 public:
  explicit WinHttpTransport(HttpTimeouts timeouts)
      : connect_ms_(to_ms(timeouts.connect_s)), read_ms_(to_ms(timeouts.read_s)) {
    const std::wstring agent = widen("Corvane-Skyloom/" + std::string(config::VERSION));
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

  HttpResult exchange(const HttpRequest& request) override {
    if (!session_) return failure_for(open_error_);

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
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    Internet connection(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return last_failure();
    const std::wstring method = widen(request.method);
    Internet handle(
        WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!handle) return last_failure();

    set_timeouts(handle.get());
    // The wait for the answer's headers, which the receive time-out alone does not bound.
    DWORD response_ms = read_ms_;
    WinHttpSetOption(handle.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms,
                     sizeof response_ms);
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
    if (!WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length,
                            reinterpret_cast<DWORD_PTR>(&secure_failure_flags)) ||
        !WinHttpReceiveResponse(handle.get(), nullptr)) {
      const DWORD code = GetLastError();
      if (is_certificate_error(code)) return certificate_failure(code, secure_failure_flags);
      return failure_for(code);
    }
    // Later notifications must not reach the flags word once this frame is gone.
    WinHttpSetStatusCallback(handle.get(), nullptr, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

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
    std::optional<unsigned long long> declared_length;
    if (const auto declared = response.header("Content-Length");
        declared && !response.header("Transfer-Encoding")) {
      unsigned long long value = 0;
      const auto [end, error] =
          std::from_chars(declared->data(), declared->data() + declared->size(), value);
      if (error == std::errc::result_out_of_range ||
          (error == std::errc() && value > MAX_RESPONSE_BODY_BYTES)) {
        return too_large();
      }
      if (error == std::errc() && end == declared->data() + declared->size()) {
        declared_length = value;
      }
    }
    while (true) {
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(handle.get(), &available)) return last_failure();
      if (available == 0) break;
      if (response.body.size() + available > MAX_RESPONSE_BODY_BYTES) return too_large();
      const std::size_t before = response.body.size();
      response.body.resize(before + available);
      DWORD read = 0;
      if (!WinHttpReadData(handle.get(), response.body.data() + before, available, &read)) {
        return last_failure();
      }
      response.body.resize(before + read);
      if (read == 0) break;
    }
    // WinHTTP may end the read loop quietly when the server closes early: a cut answer is a
    // broken exchange, not a shorter answer.
    if (declared_length && response.body.size() < *declared_length && request.method != "HEAD" &&
        response.status != 204 && response.status != 304) {
      return HttpFailure{std::string(failure_kind::CONNECTION_ERROR),
                         "the connection closed after " + std::to_string(response.body.size()) +
                             " of " + std::to_string(*declared_length) + " bytes",
                         false};
    }
    return response;
  }

 private:
  void set_timeouts(HINTERNET handle) const {
    // Name resolution would otherwise wait without limit.
    WinHttpSetTimeouts(handle, static_cast<int>(connect_ms_), static_cast<int>(connect_ms_),
                       static_cast<int>(read_ms_), static_cast<int>(read_ms_));
  }

  DWORD connect_ms_;
  DWORD read_ms_;
  Internet session_;
  DWORD open_error_ = 0;
};

}  // namespace

std::shared_ptr<HttpTransport> make_http_transport(HttpTimeouts timeouts) {
  return std::make_shared<WinHttpTransport>(timeouts);
}

}  // namespace corvane_skyloom::platform
