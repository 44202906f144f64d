// Where the service's base address leads, and whether the device token may go there.
//
//   if (!address::allows_token(url)) refuse();
//   const auto [scheme, host] = address::scheme_and_host(url);
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace corvane_skyloom::address {

// Plain http to this machine is for development builds, against a service on the same PC; the
// packaged executable sends the token over https only.
// The build defines SKYLOOM_PACKAGED_BUILD (1 for the packaged executable).
inline constexpr bool PLAIN_HTTP_TO_THIS_MACHINE = SKYLOOM_PACKAGED_BUILD == 0;

// The scheme (lower-cased) and host of an absolute address, "" for both when there is none; the
// host keeps its IPv6 brackets and loses any user information before "@". The host ends at the
// first "/", "?", "#" or "\": WinHTTP and browsers read a backslash as the path's start.
std::pair<std::string, std::string> scheme_and_host(std::string_view url);
// "localhost", "[::1]" or a dotted IPv4 address in 127.0.0.0/8, letters in any case.
bool is_loopback_host(std::string_view host);
// Whether a backslash comes between "://" and the path: WinHTTP and browsers read it as the
// path's start, libcurl as part of the user name, so "http://a\\@b/" is "a" to one and "b" to
// the other.
bool names_two_hosts(std::string_view url);
// Whether the device token may travel over `scheme` ("https", "http", lower case) to `host`: https
// anywhere, plain http only to this machine and only when `plain_http_to_this_machine`.
bool allows_token_to(std::string_view scheme, std::string_view host,
                     bool plain_http_to_this_machine = PLAIN_HTTP_TO_THIS_MACHINE);
// The same for a request to `url`; nothing else (no scheme, another scheme, a backslash before
// the path) may carry it.
bool allows_token(std::string_view url,
                  bool plain_http_to_this_machine = PLAIN_HTTP_TO_THIS_MACHINE);

}  // namespace corvane_skyloom::address
