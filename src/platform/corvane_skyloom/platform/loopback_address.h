// 127.0.0.1 and a port as the socket calls take it, for both socket implementations. Include it
// after the platform's socket header (<winsock2.h> or <netinet/in.h>).
//
//   const sockaddr_in address = loopback_address(port);
#pragma once

#include <cstdint>

namespace corvane_skyloom::platform {

inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace corvane_skyloom::platform
