// One HTTP(S) exchange at a time per call, from any number of threads: the program's only way onto
// the network. The service client adds its own headers and reads the answer; the transport only
// moves bytes, with connect and read time-outs, verified TLS, no redirects followed and a cap on
// the answer's size.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane_skyloom::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The largest answer body a transport accepts; a bigger one is a transport failure.
inline constexpr std::size_t MAX_RESPONSE_BODY_BYTES = 4 * 1024 * 1024;

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // absolute http:// or https:// address
  HttpHeaders headers;
  std::optional<std::string> body;
  // Whether the server may receive this request twice without harm: reads, and posts it files
  // under a key of their own. Only such a request is sent once more when a kept-alive connection
  // turns out to be dead; any other may already have been acted on.
  bool repeatable = false;
  // A bound on the whole exchange shorter than the transport's own, when the caller has less time.
  std::optional<double> deadline_s;
  // A cap on the answer's body smaller than MAX_RESPONSE_BODY_BYTES, when the caller knows how
  // much it can use (an update feed, a signature, an installer of a known size).
  std::optional<std::size_t> max_body_bytes;
};

// The cap on `request`'s answer body: its own, never above MAX_RESPONSE_BODY_BYTES.
inline std::size_t body_limit(const HttpRequest& request) {
  return request.max_body_bytes && *request.max_body_bytes < MAX_RESPONSE_BODY_BYTES
             ? *request.max_body_bytes
             : MAX_RESPONSE_BODY_BYTES;
}

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // in the order received; names as the server spelled them
  std::string body;

  // The first header of that name, compared without regard to case; nothing when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// No answer arrived. `kind` is a short name of the kind of failure (one of the names below),
// `text` a human-readable description; `timed_out` tells a time-out from every other failure.
struct HttpFailure {
  std::string kind;
  std::string text;
  bool timed_out = false;
};

// The kinds of failure both transports report.
namespace failure_kind {
inline constexpr std::string_view TIMEOUT = "timeout";
inline constexpr std::string_view NAME_NOT_RESOLVED = "name_not_resolved";
inline constexpr std::string_view CANNOT_CONNECT = "cannot_connect";
inline constexpr std::string_view CONNECTION_ERROR = "connection_error";
inline constexpr std::string_view TLS_ERROR = "tls_error";
inline constexpr std::string_view INVALID_RESPONSE = "invalid_response";
inline constexpr std::string_view RESPONSE_TOO_LARGE = "response_too_large";
inline constexpr std::string_view INVALID_URL = "invalid_url";
inline constexpr std::string_view TRANSPORT_ERROR = "transport_error";
// The device token was kept back: the address would send it in clear text or to another host.
inline constexpr std::string_view INSECURE_ADDRESS = "insecure address";
}  // namespace failure_kind

using HttpResult = std::variant<HttpResponse, HttpFailure>;

// Every transport is made with its time-outs; the program's are the service's (api.h).
struct HttpTimeouts {
  // Time allowed to resolve the host and to open the connection (including the TLS handshake).
  double connect_s;
  // Longest wait for the next bytes of the answer once the request is sent.
  double read_s;
  // The whole exchange, from its start to the last byte of the answer; past it the exchange
  // fails as timed out, however steadily bytes arrive.
  double total_s;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Makes one exchange and never throws for network or protocol trouble: every such outcome is
  // an HttpFailure. Redirect answers are returned as they are.
  //
  // Connections are kept alive between exchanges. A repeatable request that fails on a reused
  // connection before any byte of the answer arrived (the server dropped the idle connection) is
  // sent once more on a new connection; a failure on a new connection is returned as it is. A
  // request that is not repeatable reaches the server at most once: its failure is returned as it
  // is (libcurl, which resends by itself on a reused connection, sends it on a new one).
  virtual HttpResult exchange(const HttpRequest& request) = 0;
  // Forgets every kept-alive connection, e.g. after the PC slept: the next exchange opens a new
  // one.
  virtual void drop_connections() {}
};

// What the transports receive, parsed by portable code so that it is tested and fuzzed everywhere.
// A header block as WinHTTP hands it over ("HTTP/1.1 200 OK\r\nName: value\r\n..."): the status
// line is left out, a line starting with a space or tab continues the previous header's value and
// a line without ":" or whose name is not an HTTP token is skipped.
HttpHeaders parse_header_block(std::string_view raw);
// One header line as libcurl hands it over, its line end included, added to `headers`. A status
// line ("HTTP/...") starts afresh, so the headers of an interim (1xx) answer are dropped.
void add_header_line(HttpHeaders& headers, std::string_view line);

// Why WinHTTP refused the service's certificate, from the exchange's error code and the flags of
// its secure-failure notification: "untrusted certificate authority", "certificate expired or not
// yet valid", "certificate issued for another name", "certificate revoked", ... joined by ", ";
// "" when neither says (Wine's error 12157 carries no reason).
std::string certificate_refusal_reason(unsigned long error_code, unsigned long failure_flags);

// A new transport of the platform (WinHTTP on Windows, libcurl elsewhere) with the given time-outs.
std::shared_ptr<HttpTransport> make_http_transport(HttpTimeouts timeouts);

}  // namespace corvane_skyloom::platform
