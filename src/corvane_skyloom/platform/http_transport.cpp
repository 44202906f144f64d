#include "corvane_skyloom/platform/http_transport.h"

#include <cctype>

namespace corvane_skyloom::platform {

namespace {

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

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::shared_ptr<HttpTransport> default_http_transport() {
  // Created once, thread-safely, and kept for the life of the process so that its connections
  // are reused by every client.
  // Never destroyed: a detached worker may still be inside an exchange while the process ends.
  static const auto* shared = new std::shared_ptr<HttpTransport>(make_http_transport());
  return *shared;
}

}  // namespace corvane_skyloom::platform
