// The checks on the service's base address: which scheme and host a request goes to, and whether
// it may carry the device token. libcurl's own URL parser is the referee: whenever the program
// lets a token travel over plain http, the host that the transport would really connect to must
// be this machine. It referees twice: as libcurl reads the address, and as WinHTTP and browsers
// read it, where a backslash starts the path like "/" ("http://evil\@127.0.0.1/" is this
// machine to libcurl and the host "evil" to WinHTTP).
#include <curl/curl.h>

#include <algorithm>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  namespace address = corvane_skyloom::address;
  const std::string url(reinterpret_cast<const char*>(bytes), size);
  if (url.find('\0') != std::string::npos) return 0;  // no address the program is given has one

  const auto [scheme, host] = address::scheme_and_host(url);
  const bool loopback = address::is_loopback_host(host);
  const bool allowed = address::allows_token(url);
  // A backslash between "://" and the path names two hosts; such an address never carries it.
  const auto start = url.find("://");
  const bool backslash_in_authority =
      start != std::string::npos &&
      url.substr(start, url.find_first_of("/?#", start + 3) - start).find('\\') !=
          std::string::npos;
  skyloom_fuzz::require(
      allowed == (!backslash_in_authority && (scheme == "https" || (scheme == "http" && loopback))),
      "allows_token disagrees");

  if (allowed) {
    std::string backslash_as_slash = url;
    std::replace(backslash_as_slash.begin(), backslash_as_slash.end(), '\\', '/');
    for (const std::string& reading : {url, backslash_as_slash}) {
      if (const auto target = curl_target(reading); target && target->first == "http") {
        skyloom_fuzz::require(address::is_loopback_host(target->second),
                              "a token may travel in clear text to another machine",
                              url + " -> " + target->second);
      }
    }
  }
  return 0;
}
