// WinHTTP's own reading of an address decides where a request goes: the transport sends the
// device token only where that reading agrees with the program's and allows it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "corvane_skyloom/platform/http_transport.h"
#include "support/canned_server.h"

namespace corvane_skyloom {
namespace {

using skyloom_test::CannedServer;
using skyloom_test::json_response;

TEST(WinHttpTransportToken, SentOnlyWhereWinHttpReadsTheCheckedHost) {
  CannedServer server;
  const std::string port = std::to_string(server.port());
  struct Row {
    std::string url;
    bool sent;
  };
  const Row rows[] = {
      {"http://127.0.0.1:" + port + "/api", true},
      // "evil" to WinHTTP, this machine to a parser that ignores the backslash.
      {"http://evil\\@127.0.0.1:" + port + "/api", false},
      {"http://evil\\.127.0.0.1:" + port + "/api", false},
      {"http://127.0.0.1@evil:" + port + "/api", false},
      {"http://10.0.0.7:" + port + "/api", false},
  };
  const auto transport = platform::make_http_transport({2.0, 2.0, 4.0});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    if (row.sent) server.reply(json_response(200, "{}"));
    const std::size_t before = server.requests().size();
    const platform::HttpRequest request{
        "GET",        row.url, {{"Authorization", "Bearer crvn_dev_tokenforthetest01"}},
        std::nullopt, true,    std::nullopt};
    const auto result = transport->exchange(request);
    if (row.sent) {
      ASSERT_TRUE(std::holds_alternative<platform::HttpResponse>(result))
          << std::get<platform::HttpFailure>(result).text;
      EXPECT_EQ(server.requests().size(), before + 1);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<platform::HttpFailure>(result));
    const auto& failure = std::get<platform::HttpFailure>(result);
    EXPECT_EQ(failure.kind, platform::failure_kind::INSECURE_ADDRESS) << failure.text;
    EXPECT_THAT(failure.text, ::testing::StartsWith("refusing to send the device token "));
    std::cout << "  " << row.url << ": " << failure.text << "\n";
    EXPECT_EQ(server.requests().size(), before);
  }
}

// Without a token the transport has nothing to keep back: what WinHTTP reads is where it goes.
TEST(WinHttpTransportToken, ARequestWithoutATokenIsNotRefused) {
  CannedServer server;
  const auto transport = platform::make_http_transport({2.0, 2.0, 4.0});
  const platform::HttpRequest request{
      "GET", "http://evil\\@127.0.0.1:" + std::to_string(server.port()) + "/api",
      {},    std::nullopt,
      true,  std::nullopt};
  const auto result = transport->exchange(request);
  if (const auto* failure = std::get_if<platform::HttpFailure>(&result)) {
    EXPECT_NE(failure->kind, platform::failure_kind::INSECURE_ADDRESS);
  }
}

}  // namespace
}  // namespace corvane_skyloom
