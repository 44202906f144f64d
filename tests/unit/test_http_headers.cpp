// What the transports make of the header bytes a server sends, and why a refused certificate was
// refused: the portable parts of both transports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_skyloom/platform/http_transport.h"

namespace corvane_skyloom::platform {
namespace {

TEST(HeaderBlock, ReadsWhatWinHttpHandsOver) {
  struct Row {
    const char* name;
    std::string raw;
    HttpHeaders expected;
  };
  const std::vector<Row> rows = {
      {"plain",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n",
       {{"Content-Type", "application/json"}, {"Content-Length", "2"}}},
      {"spaces around name and value",
       "HTTP/1.1 200 OK\r\nX-A :  one two \t\r\n\r\n",
       {{"X-A", "one two"}}},
      {"folded value",
       "HTTP/1.1 302 Found\r\nLocation: https://a.example/\r\n\tnext\r\n\r\n",
       {{"Location", "https://a.example/ next"}}},
      {"fold onto an empty value gains no space",
       "HTTP/1.1 200 OK\r\nX-E:\r\n  more\r\n\r\n",
       {{"X-E", "more"}}},
      {"fold before any header", "HTTP/1.1 200 OK\r\n  stray\r\nA: b\r\n\r\n", {{"A", "b"}}},
      {"no colon, empty name, name not a token",
       "HTTP/1.1 200 OK\r\nno colon\r\n: empty\r\nHTTP/1.1 X: y\r\nA b: c\r\n\nLf: z\r\nOk: "
       "1\r\n\r\n",
       {{"Lf", "z"}, {"Ok", "1"}}},
      {"a later status line is no new answer",
       "HTTP/1.1 200 OK\r\nA: 1\r\nHTTP/1.1 500 No\r\n\r\n",
       {{"A", "1"}}},
      {"lone CR stays inside the value", "HTTP/1.1 200 OK\r\nA: x\ry\r\n\r\n", {{"A", "x\ry"}}},
      {"no line end at all", "HTTP/1.1 200 OK", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_header_block(row.raw), row.expected);
  }
}

TEST(HeaderLines, ReadWhatLibcurlHandsOver) {
  HttpHeaders headers;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n",
                           "HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", " folded\r\n",
                           "Not a name: 2\r\n", "Retry-After: 3\r\n", "\r\n"}) {
    add_header_line(headers, line);
  }
  EXPECT_EQ(headers, (HttpHeaders{{"Content-Type", "text/plain folded"}, {"Retry-After", "3"}}));
}

TEST(CertificateRefusal, NamesTheReasonWindowsGives) {
  constexpr unsigned long INVALID_CA = 0x08, CN_INVALID = 0x10, DATE_INVALID = 0x20, REVOKED = 0x04,
                          CHANNEL_ERROR = 0x80000000;
  struct Row {
    unsigned long code;
    unsigned long flags;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {12175, INVALID_CA, "untrusted certificate authority"},
      {12175, DATE_INVALID, "certificate expired or not yet valid"},
      {12175, CN_INVALID, "certificate issued for another name"},
      {12175, REVOKED, "certificate revoked"},
      {12175, INVALID_CA | DATE_INVALID,
       "untrusted certificate authority, certificate expired or not yet valid"},
      {12045, 0, "untrusted certificate authority"},
      {12037, 0, "certificate expired or not yet valid"},
      {12038, 0, "certificate issued for another name"},
      // Wine: a refusal without flags or a telling code.
      {12157, 0, ""},
      {12175, CHANNEL_ERROR, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.code) + " flags " + std::to_string(row.flags));
    EXPECT_EQ(certificate_refusal_reason(row.code, row.flags), row.expected);
  }
}

}  // namespace
}  // namespace corvane_skyloom::platform
