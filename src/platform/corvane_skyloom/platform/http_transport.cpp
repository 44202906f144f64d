#include "corvane_skyloom/platform/http_transport.h"

#include <algorithm>
#include <cctype>

#include "corvane_skyloom/text.h"

namespace corvane_skyloom::platform {

namespace {

// A header line's own white space: blanks and what is left of its line end.
constexpr std::string_view HEADER_SPACE = " \t\r\n";

std::string trim_header(std::string_view text) {
  return text::trim(text, HEADER_SPACE);
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A header name is an HTTP token: letters, digits and !#$%&'*+-.^_`|~, nothing else.
bool is_header_name(std::string_view name) {
  constexpr std::string_view SYMBOLS = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || SYMBOLS.find(c) != std::string_view::npos;
  });
}

}  // namespace

void add_header_line(HttpHeaders& headers, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line: more of the previous value.
    if (!headers.empty()) {
      const std::string more = trim_header(line);
      std::string& value = headers.back().second;
      if (!more.empty()) value += value.empty() ? more : " " + more;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // A line whose name is not a token is no header of this answer.
    std::string name = trim_header(line.substr(0, colon));
    if (is_header_name(name))
      headers.emplace_back(std::move(name), trim_header(line.substr(colon + 1)));
  }
}

HttpHeaders parse_header_block(std::string_view raw) {
  HttpHeaders headers;
  std::size_t start = raw.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    const std::size_t end = raw.find("\r\n", start);
    const std::string_view line =
        raw.substr(start, end == std::string_view::npos ? end : end - start);
    // The status line is behind us: a later line that looks like one is an odd header, not a
    // new answer.
    if (!line.starts_with("HTTP/")) add_header_line(headers, line);
    start = end;
  }
  return headers;
}

std::string certificate_refusal_reason(unsigned long error_code, unsigned long failure_flags) {
  // WINHTTP_CALLBACK_STATUS_FLAG_* of the secure-failure notification, and the error codes that
  // name one reason by themselves.
  struct Reason {
    unsigned long flag;
    unsigned long code;
    std::string_view text;
  };
  constexpr Reason REASONS[] = {
      {0x00000008, 12045, "untrusted certificate authority"},
      {0x00000020, 12037, "certificate expired or not yet valid"},
      {0x00000010, 12038, "certificate issued for another name"},
      {0x00000004, 12170, "certificate revoked"},
      {0x00000001, 12057, "revocation could not be checked"},
      {0x00000002, 12169, "invalid certificate"},
      {0x00000040, 12179, "certificate not meant for a server"},
  };
  std::string reasons;
  for (const auto& reason : REASONS) {
    if ((failure_flags & reason.flag) != 0 || error_code == reason.code) {
      if (!reasons.empty()) reasons += ", ";
      reasons += reason.text;
    }
  }
  return reasons;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace corvane_skyloom::platform
