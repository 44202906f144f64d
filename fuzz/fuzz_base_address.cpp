// The checks on the service's base address: which scheme and host a request goes to, and whether
// it may carry the device token. libcurl's own URL parser is the referee, with the system's
// address parser deciding what is this machine: whenever the program lets a token go to an address
// libcurl would use, libcurl must read it as https, or as plain http to a loopback address. It
// referees twice: as libcurl reads the address, and as WinHTTP and browsers read it, where a
// backslash starts the path like "/" ("http://evil\@127.0.0.1/" is this machine to libcurl and the
// host "evil" to WinHTTP).
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "corvane_skyloom/api.h"
#include "fuzz_support.h"

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The scheme and host libcurl would use for `url`, or nothing when it refuses the address.
std::optional<std::pair<std::string, std::string>> curl_target(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<std::pair<std::string, std::string>> out;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out.emplace(scheme, host);
  }
  curl_free(scheme);
  curl_free(host);
  return out;
}

// Whether libcurl's host is this machine, decided without the program's own code: "localhost",
// which libcurl resolves to the loopback address itself, or an address that inet_pton reads as
// 127.0.0.0/8 or ::1 (an IPv4-mapped 127.x.y.z included).
bool is_this_machine(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return reinterpret_cast<const unsigned char*>(&v4.s_addr)[0] == 127;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (const auto zone = host.find('%'); zone != std::string::npos) host.erase(zone);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMappedPrefix, 12) == 0) return b[12] == 127;
  return std::all_of(b, b + 15, [](unsigned char c) { return c == 0; }) && b[15] == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace address = corvane_skyloom::address;
  const std::string url(reinterpret_cast<const char*>(bytes), size);
  if (url.find('\0') != std::string::npos) return 0;  // no address the program is given has one

  if (!address::allows_token(url, true)) return 0;
  std::string backslash_as_slash = url;
  std::replace(backslash_as_slash.begin(), backslash_as_slash.end(), '\\', '/');
  for (const std::string& reading : {url, backslash_as_slash}) {
    // An address libcurl refuses is never reached: no request, so no token, goes anywhere.
    const auto target = curl_target(reading);
    if (!target) continue;
    const auto& [scheme, host] = *target;
    skyloom_fuzz::require(scheme == "https" || scheme == "http",
                          "a token may travel by a scheme other than http and https",
                          url + " -> " + scheme);
    if (scheme == "http") {
      skyloom_fuzz::require(is_this_machine(host),
                            "a token may travel in clear text to another machine",
                            url + " -> " + host);
    }
  }
  return 0;
}
