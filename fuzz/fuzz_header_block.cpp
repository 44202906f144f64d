// Header parsing of both transports: WinHTTP's raw header block and libcurl's header lines. No
// name or value keeps a line end, the lookup finds what the parse produced, and writing the
// parsed headers back out and parsing them again gives the same headers.
#include <string>

#include "corvane_skyloom/platform/http_transport.h"
#include "fuzz_support.h"

namespace {

using corvane_skyloom::platform::HttpHeaders;
using corvane_skyloom::platform::HttpResponse;

void check(const HttpHeaders& headers, std::string_view from) {
  for (const auto& [name, value] : headers) {
    skyloom_fuzz::require(
        name.find("\r\n") == std::string::npos && value.find("\r\n") == std::string::npos,
        "a header kept a line end", from);
    skyloom_fuzz::require(!name.empty() && name.find_first_of(": \t\r\n/") == std::string::npos,
                          "a header name is not a token", name);
  }
  HttpResponse response{200, headers, {}};
  for (const auto& [name, value] : headers) {
    skyloom_fuzz::require(response.header(name).has_value(), "a parsed header is not found");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace corvane_skyloom::platform;
  const std::string_view raw(reinterpret_cast<const char*>(bytes), size);

  const HttpHeaders block = parse_header_block(raw);
  check(block, "header block");
  std::string written = "HTTP/1.1 200 OK\r\n";
  for (const auto& [name, value] : block)
    written += name + ": " + value + "\r\n";
  written += "\r\n";
  skyloom_fuzz::require(parse_header_block(written) == block,
                        "the header block does not read back the same");

  // The same bytes as libcurl would hand them over, one line (with its line end) at a time.
  HttpHeaders lines;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? raw.size() : end + 1;
    add_header_line(lines, raw.substr(start, stop - start));
    start = stop;
  }
  check(lines, "header lines");
  return 0;
}
