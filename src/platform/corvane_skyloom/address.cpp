#include "corvane_skyloom/address.h"

#include <algorithm>
#include <charconv>

namespace corvane_skyloom::address {

namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The text between "://" and the path, query or fragment, user information included.
std::string_view authority_of(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return {};
  const std::string_view rest = url.substr(separator + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::pair<std::string, std::string> scheme_and_host(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return {};
  std::string_view authority = authority_of(url);
  authority = authority.substr(0, authority.find('\\'));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    host = authority.substr(0, authority.find(']') + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return {ascii_lower(std::string(url.substr(0, separator))), std::string(host)};
}

bool is_loopback_host(std::string_view host) {
  const std::string name = ascii_lower(std::string(host));
  if (name == "localhost" || name == "[::1]") return true;
  // A dotted IPv4 address in 127.0.0.0/8, each part in plain decimal digits: "127.0.0.08" (a
  // leading zero reads as octal) and "127.0.-0.1" are no addresses to URL parsers, which hand
  // them to the name resolver instead.
  int parts = 0;
  int first = -1;
  std::string_view rest = name;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    int value = -1;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece[0] == '0') ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        error != std::errc() || end != piece.data() + piece.size() || value > 255) {
      return false;
    }
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return parts == 4 && first == 127;
}

bool names_two_hosts(std::string_view url) {
  return authority_of(url).find('\\') != std::string_view::npos;
}

bool allows_token_to(std::string_view scheme, std::string_view host,
                     bool plain_http_to_this_machine) {
  return scheme == "https" ||
         (plain_http_to_this_machine && scheme == "http" && is_loopback_host(host));
}

bool allows_token(std::string_view url, bool plain_http_to_this_machine) {
  // Only what is plainly TLS, or plainly this machine: an address without "://" ("http:/host")
  // is still read as http by some URL parsers.
  const auto [scheme, host] = scheme_and_host(url);
  return !names_two_hosts(url) && allows_token_to(scheme, host, plain_http_to_this_machine);
}

}  // namespace corvane_skyloom::address
