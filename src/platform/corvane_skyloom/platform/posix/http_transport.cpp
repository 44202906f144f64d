// The transport over libcurl: one share handle keeps the connection cache, DNS cache and TLS
// sessions of every exchange, so connections are reused across calls and threads.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "corvane_skyloom/platform/http_transport.h"
#include "corvane_skyloom/platform/unique_handle.h"

namespace corvane_skyloom::platform {

namespace {

// Header block limit, so that an endless stream of headers cannot exhaust memory either.
constexpr std::size_t MAX_HEADER_BYTES = 256 * 1024;

// The static's initialiser runs once, even when several threads build their first transport
// together, and the others wait until it is done.
void ensure_curl_initialised() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)result;
}

// What the two callbacks gather during one attempt. Each attempt has its own, so the callbacks
// need no lock.
struct Received {
  HttpHeaders headers;
  std::string body;
  std::size_t header_bytes = 0;
  bool too_large = false;
  std::size_t body_limit = MAX_RESPONSE_BODY_BYTES;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  const std::size_t bytes = size * count;
  // Checked before appending, so the body never grows past the limit. With a limit of 100 and 90
  // bytes held, a chunk of 10 is kept and one of 11 ends the transfer.
  if (received.body.size() + bytes > received.body_limit) {
    received.too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  received.body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  const std::size_t bytes = size * count;
  // Counts the status line too, since libcurl passes it here as a header line. attempt() also
  // reads a count above zero as a sign that the answer had begun.
  received.header_bytes += bytes;
  if (received.header_bytes > MAX_HEADER_BYTES) {
    received.too_large = true;
    return 0;
  }
  add_header_line(received.headers, std::string_view(data, bytes));
  return bytes;
}

std::string_view kind_of(CURLcode code, bool too_large, std::string_view detail) {
  // Looked at first: a chunk refused by a callback comes back as CURLE_WRITE_ERROR, which would
  // otherwise end in the default case as a plain transport error.
  if (too_large) return failure_kind::RESPONSE_TOO_LARGE;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return failure_kind::TIMEOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return failure_kind::NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return failure_kind::CANNOT_CONNECT;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return failure_kind::CONNECTION_ERROR;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return failure_kind::TLS_ERROR;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return failure_kind::INVALID_RESPONSE;
    // Raised by CURLOPT_MAXFILESIZE_LARGE when the announced length is already over the limit;
    // on_body catches an answer that announces none.
    case CURLE_FILESIZE_EXCEEDED:
      return failure_kind::RESPONSE_TOO_LARGE;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also what libcurl reports for an answer without a status line (HTTP/0.9).
      if (detail.find("HTTP/0.9") != std::string_view::npos) return failure_kind::INVALID_RESPONSE;
      return failure_kind::INVALID_URL;
    case CURLE_URL_MALFORMAT:
      return failure_kind::INVALID_URL;
    default:
      return failure_kind::TRANSPORT_ERROR;
  }
}

using Easy = Unique<CURL*, curl_easy_cleanup>;
using HeaderList = Unique<curl_slist*, curl_slist_free_all>;
using Share = Unique<CURLSH*, curl_share_cleanup>;

// exchange() decides whether a request may go out again, and attempt() sends it once on an easy
// handle of its own. Threads meet only in the share handle, its locks and the drop flag.
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(HttpTimeouts timeouts) : timeouts_(timeouts) {
    ensure_curl_initialised();
    share_.reset(curl_share_init());
    // Without a share handle requests still work, but each easy handle then keeps its connections
    // to itself and they end with the attempt.
    if (share_) {
      curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
      curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
      // The callbacks find the locks through this pointer, so the object must stay at its address;
      // the mutexes and the atomic already rule out copying and moving.
      curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  HttpResult exchange(const HttpRequest& request) override {
    // Reading and clearing in one step lets a single exchange consume the request, even when
    // several start together.
    const bool dropped = drop_requested_.exchange(false);
    // libcurl itself sends once more on a new connection when a reused one died before answering,
    // whatever the request: one that must not reach the server twice never goes out on a reused
    // connection.
    Attempt first = attempt(request, dropped || !request.repeatable);
    // After libcurl's own resend the connect count is one and nothing is resent here, so at most
    // one resend either way.
    const auto* failure = std::get_if<HttpFailure>(&first.result);
    // Covers a kept connection that the server closed in the meantime. A new connection that
    // fails, an answer already begun, a time-out or a TLS error is reported at once. The second
    // attempt asks for a new connection, and its result is final.
    if (failure != nullptr && request.repeatable && first.reused && !first.answer_started &&
        failure->kind == failure_kind::CONNECTION_ERROR) {
      return attempt(request, true).result;
    }
    return std::move(first.result);
  }

  // Closes nothing by itself: the next exchange() sees the flag and goes out on a new connection.
  void drop_connections() override { drop_requested_ = true; }

 private:
  struct Attempt {
    HttpResult result;
    bool reused = false;          // sent on a connection an earlier exchange had opened
    bool answer_started = false;  // some byte of the answer arrived
  };

  // The request, the header list and the received data must outlive curl_easy_perform(), because
  // libcurl is given pointers to them. Failures are returned as HttpFailure with the two facts
  // exchange() needs for its decision.
  Attempt attempt(const HttpRequest& request, bool fresh_connection) {
    Easy easy(curl_easy_init());
    if (!easy) {
      return {
          HttpFailure{std::string(failure_kind::TRANSPORT_ERROR), "libcurl is unavailable", false}};
    }
    CURL* const handle = easy.get();
    Received received;
    received.body_limit = body_limit(request);
    std::array<char, CURL_ERROR_SIZE> error{};

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
      append(headers, name + ": " + value);
    }
    // No "Expect: 100-continue" pause before larger bodies.
    append(headers, "Expect:");

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    if (share_) curl_easy_setopt(handle, CURLOPT_SHARE, share_.get());
    // Keeps libcurl from using signals for its time-outs, which would not go together with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A URL without a scheme is taken as https.
    curl_easy_setopt(handle, CURLOPT_DEFAULT_PROTOCOL, "https");
    // A redirect is handed back to the caller as an ordinary 3xx answer.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, to_ms(timeouts_.connect_s));
    // libcurl has no per-read time-out: an answer that moves less than one byte per second for
    // the read time-out (whole seconds, at least one) is abandoned as timed out.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up, because zero would switch the check off: 2.5 s becomes 3, and 0.2 s becomes 1.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(std::ceil(timeouts_.read_s))));
    // The shorter limit wins: with a total of 60 s and a deadline of 5 s, the transfer gets 5000
    // ms. A request without a deadline gets the total.
    curl_easy_setopt(
        handle, CURLOPT_TIMEOUT_MS,
        to_ms(std::min(timeouts_.total_s, request.deadline_s.value_or(timeouts_.total_s))));
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(received.body_limit));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &received);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // Opens a new connection even when a cached one would fit.
    if (fresh_connection) curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);

    if (request.method == "GET" && !request.body) {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
      // This replaces only the method word. CURLOPT_POST below is what makes libcurl send a body,
      // for a PUT or for a GET that carries one.
      if (request.method != "POST") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      const std::string& body = request.body ? *request.body : empty_;
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      // libcurl keeps the pointer and does not copy the bytes, so the body must stay unchanged
      // until the transfer is over.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }

    const CURLcode code = curl_easy_perform(handle);
    long connects = 0;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    // The count covers connections opened during this transfer. It is also zero when the attempt
    // failed before connecting, for instance on an unresolved name, so it means reuse only
    // together with the failure's kind.
    const bool reused = connects == 0;
    const bool answer_started = received.header_bytes > 0 || !received.body.empty();
    if (code != CURLE_OK) {
      std::string text = error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(code);
      // Must come before the text is replaced below, since kind_of() searches libcurl's own
      // wording for HTTP/0.9.
      const auto kind = kind_of(code, received.too_large, text);
      if (kind == failure_kind::RESPONSE_TOO_LARGE) {
        text = "the answer is larger than " + std::to_string(received.body_limit) + " bytes";
      } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
        text = "the service's certificate was refused: " + text;
      }
      return {HttpFailure{std::string(kind), std::move(text), kind == failure_kind::TIMEOUT},
              reused, answer_started};
    }
    long status = 0;
    // An error status such as 404 or 500 is still a completed exchange and is returned as a
    // response.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return {HttpResponse{static_cast<int>(status), std::move(received.headers),
                         std::move(received.body)},
            reused, answer_started};
  }

  static long to_ms(double seconds) {
    // Rounds up and never gives zero, which libcurl would read as its default or as no limit:
    // 0.0015 s becomes 2 ms, and zero or a negative time becomes 1 ms.
    return std::max(1L, static_cast<long>(std::ceil(seconds * 1000.0)));
  }

  static void append(HeaderList& list, const std::string& line) {
    // The call returns the head of the list, which is the old pointer unless the list was empty.
    // Ownership is therefore released before the reset, which could otherwise free the very list
    // it is to hold.
    curl_slist* const grown = curl_slist_append(list.get(), line.c_str());
    if (grown != nullptr) {
      (void)list.release();
      list.reset(grown);
    }
  }

  // Shared access is locked as exclusively as single access, since the unlock callback is not told
  // which of the two it ends. Each kind of data has its own mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->locks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto value = static_cast<std::size_t>(data);
    // A kind outside the array falls back to the first mutex. Locking and unlocking both come
    // through here, so they pick the same one.
    return value < CURL_LOCK_DATA_LAST ? value : 0;
  }

  HttpTimeouts timeouts_;
  std::atomic<bool> drop_requested_{false};
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  // Declared after the locks: the share handle is cleaned up first and may still lock.
  Share share_;
  // Stands for a missing body; as a member it outlives the transfer that points to it.
  const std::string empty_;
};

}  // namespace

std::shared_ptr<HttpTransport> make_http_transport(HttpTimeouts timeouts) {
  return std::make_shared<CurlTransport>(timeouts);
}

}  // namespace corvane_skyloom::platform
