// What a connection to the single-instance port may send: any bytes, of which the listener reads
// at most its limit. Only the four bytes "SHOW", wherever they stand in what was read, ask for the
// window.
#include <string>

#include "corvane_skyloom/single_instance.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace corvane_skyloom;
  const std::string_view sent(reinterpret_cast<const char*>(bytes), size);
  const std::string_view read = sent.substr(0, single_instance::READ_LIMIT);
  const bool shows = is_show_request(read);
  skyloom_fuzz::require(shows == (read.find("SHOW") != std::string_view::npos),
                        "a request was misread");
  return 0;
}
